#pragma once
// The engine manager: the one object through which the core drives an
// engine. It owns the adapter of its engine kind (mihomo, the only kind
// built in), remembers the data directory of its last start with a node
// list, and offers start, stop, state, the control-plane gate and the two
// control API operations (routing mode, node choice).
//
// The core makes one manager for the main engine; the pre-proxy makes a
// second for its own engine and clears owns_tun_flag on it, so that only the
// main engine speaks for the process-wide TUN state (kept by the TUN
// launches).
//
// Every operation blocks the calling task (a start many seconds, a stop up
// to the stop grace); the core runs them on its runtime. Operations on the
// adapter serialise on the engine's shared-state lock; switch_engine needs
// the manager exclusively.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/generator_inputs.h"
#include "engine/engine_context.h"
#include "engine/engine_error.h"
#include "engine/engine_start_params.h"
#include "engine/engine_state.h"
#include "engine/engine_type.h"
#include "engine/mihomo_engine.h"
#include "foundation/named_lock.h"
#include "node/standard_node.h"

namespace quelt::engine {

class EngineManager {
 public:
  // A manager with a fresh Idle adapter and owns_tun_flag set. A kind that
  // is not built in fails with ConfigError ("引擎 {} 未编译进当前构建" and a
  // note), logged at ERROR. The context must stay valid while the manager
  // and its monitors run.
  [[nodiscard]] static std::expected<std::unique_ptr<EngineManager>, EngineError> create(
      std::shared_ptr<const EngineContext> context, EngineType type);

  EngineManager(const EngineManager&) = delete;
  EngineManager& operator=(const EngineManager&) = delete;

  EngineType engine_type() const { return type_; }
  const MihomoEngine& engine() const { return engine_; }
  const EngineContext& context() const { return *context_; }
  bool owns_tun_flag() const { return owns_tun_flag_; }
  void set_owns_tun_flag(bool owns) { owns_tun_flag_ = owns; }
  // The data directory of the last start_with_nodes (also a failed one).
  [[nodiscard]] std::optional<std::filesystem::path> last_data_dir();

  // Runs the adapter's start and returns its result unchanged. On success,
  // with owns_tun_flag, tun_mode_active takes the request's TUN flag. A failure
  // other than AlreadyRunning that leaves the state Starting turns it into
  // Error(StartFailed "Failed to start engine: ..."). AlreadyRunning means
  // an engine already runs; callers treat it as success.
  [[nodiscard]] std::expected<void, EngineError> start(const EngineStartParams& params);

  // Issues a fresh control API secret for `api_port` (IoError when it
  // cannot be written), generates the configuration with it and starts the
  // engine on it: mixed port from the options (2080 when unset), TUN from
  // the options, gid from the options, "{data_dir}/config.yaml" as the
  // configuration path (removed by the start; the document itself goes to
  // the engine's standard input only).
  [[nodiscard]] std::expected<void, EngineError> start_with_nodes(
      const std::filesystem::path& binary, const std::filesystem::path& data_dir,
      std::uint16_t api_port, std::span<const node::StandardNode> nodes,
      const config::GenerateOptions& options);

  // Success at once for the current kind; ConfigError ("引擎 {} 未编译进当前
  // 构建，无法切换（当前可用: [Mihomo]）") for any other, since no other kind
  // is built in. Nothing is stopped either way.
  [[nodiscard]] std::expected<void, EngineError> switch_engine(EngineType type);

  // A copy of the adapter's state.
  [[nodiscard]] EngineState state();

  // The engine's process: the child this program spawned, else the root
  // engine a TUN launch through the helper recorded; none when neither runs.
  [[nodiscard]] std::optional<std::int64_t> engine_pid();

  // The control-plane gate in front of every control API operation: none
  // for a kind without a control API (Xray); NotRunning at once when the
  // adapter is in Error (and its lock was free); otherwise the API port of
  // the last start while its engine runs, else api_port_hint() (the judged
  // port of an engine an earlier process started), NotRunning when that is
  // 0.
  [[nodiscard]] std::expected<std::optional<std::uint16_t>, EngineError> require_running();

  // "rule", "global" or "direct", passed through unchanged.
  [[nodiscard]] std::expected<void, EngineError> set_mode(std::string_view mode);

  // The campus-network pass before a configuration is generated: `skip`
  // (TUN active, or an engine up or on its way) starts no new probe and only
  // republishes the verdicts already cached. `domains` restricts the pass.
  static void run_campus_probe(std::span<const node::StandardNode> nodes, bool skip,
                               const std::optional<std::vector<std::string>>& domains);

  // Chooses the node in the main group "PROXY", then tries the relay group
  // "PROXY-UDP" (whose failure is only logged).
  [[nodiscard]] std::expected<void, EngineError> select_node(std::string_view node);

  // Ends the engine (SIGTERM, grace, SIGKILL) and leaves the adapter Idle;
  // with owns_tun_flag it also clears tun_mode_active. Never fails.
  [[nodiscard]] std::expected<void, EngineError> stop();

 private:
  EngineManager(std::shared_ptr<const EngineContext> context, EngineType type)
      : context_(std::move(context)), type_(type) {}

  std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) const;

  std::shared_ptr<const EngineContext> context_;
  Cell<std::optional<std::filesystem::path>> last_data_dir_;  // "last_data_dir"
  MihomoEngine engine_;
  EngineType type_;
  bool owns_tun_flag_ = true;
};

}  // namespace quelt::engine
