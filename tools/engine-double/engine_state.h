#pragma once
// The running engine's state as the control API sees it: the configuration in
// force, the routing mode, each selector's chosen member and the TUN status
// to report. Thread-safe: every call takes the state's lock.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "delay.h"
#include "knobs.h"
#include "platform/json.h"

namespace engine_double {

class EngineState {
 public:
  EngineState(EngineConfig config, const Knobs& knobs);

  // Puts a reloaded configuration in force. Selections whose group still
  // holds the chosen member are kept, as the engine keeps them across a
  // reload.
  void replace(EngineConfig config);

  std::string secret() const;
  std::string mode() const;
  // Takes "rule", "global" or "direct" in any letter case; false otherwise.
  bool set_mode(std::string_view mode);

  // {"proxies": {name: info, ...}} with every proxy, every group and the
  // built-ins DIRECT and REJECT.
  quelt::json::Value proxies_json() const;
  // One entry of the above; empty for an unknown name.
  std::optional<quelt::json::Value> proxy_json(std::string_view name) const;

  enum class SelectResult { Selected, NoSuchGroup, NotSelectable, NoSuchMember };
  SelectResult select(std::string_view group, std::string_view member);

  // What a delay test of `name` reaches: a group stands for its current
  // member, followed down to a proxy or a built-in. Empty for an unknown name.
  std::optional<DelayTarget> delay_target(std::string_view name) const;

  // GET /configs.
  quelt::json::Value configs_json() const;

 private:
  const GroupEntry* find_group(std::string_view name) const;  // requires mu_
  const ProxyEntry* find_proxy(std::string_view name) const;  // requires mu_
  std::string now_of(const GroupEntry& group) const;          // requires mu_
  quelt::json::Value info_of(std::string_view name) const;    // requires mu_; name is known

  mutable std::mutex mu_;
  EngineConfig config_;                                       // guarded by mu_
  std::string mode_;                                          // guarded by mu_
  std::map<std::string, std::string, std::less<>> selected_;  // guarded by mu_
  const std::optional<bool> tun_enable_override_;
  const std::optional<std::string> tun_device_override_;
};

}  // namespace engine_double
