/*
 * Holds the loaded configuration, the current mode and the per-group selections behind one mutex,
 * and answers the control API's questions from them. Public methods lock mu_ and then call private
 * helpers (find_group, find_proxy, now_of, info_of) that read the state without locking, so those
 * helpers rely on the caller holding the lock. A group's current member is its recorded selection
 * if there is one, otherwise its first member, and delay_target follows that chain through nested
 * groups. DIRECT and REJECT are known without appearing in the configuration.
 */
#include "engine_state.h"

#include <algorithm>
#include <set>

namespace engine_double {
namespace {

using Json = quelt::json::Value;

bool selectable(const GroupEntry& group) {
  return group.type == "Selector" || group.type == "URLTest" || group.type == "Fallback";
}

// Fields every entry of GET /proxies carries.
Json base_info(std::string_view name, std::string_view type) {
  return Json{
      {"name", name}, {"type", type}, {"alive", true}, {"udp", true}, {"history", Json::array()}};
}

DelayTarget builtin(DelayTarget::Kind kind) {
  return DelayTarget{.kind = kind, .server = {}, .port = 0};
}

}  // namespace

// The knob tun values are kept apart from the configuration, so replace() leaves them in place and
// configs_json() prefers them.
EngineState::EngineState(EngineConfig config, const Knobs& knobs)
    : config_(std::move(config)),
      mode_(config_.mode),
      tun_enable_override_(knobs.tun_enable),
      tun_device_override_(knobs.tun_device) {}

// The mode resets to the new configuration's mode.
void EngineState::replace(EngineConfig config) {
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  mode_ = config_.mode;
  // This runs after config_ is replaced, so find_group looks in the new groups: a selection of "B"
  // in group "G" survives only if the new "G" still lists "B".
  std::erase_if(selected_, [this](const auto& entry) {
    const GroupEntry* group = find_group(entry.first);
    return group == nullptr || std::find(group->members.begin(), group->members.end(),
                                         entry.second) == group->members.end();
  });
}

std::string EngineState::secret() const {
  std::lock_guard lock(mu_);
  return config_.secret;
}

std::string EngineState::mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

// Normalizing happens before the lock; an empty result counts as rejection and leaves mode_
// unchanged.
bool EngineState::set_mode(std::string_view mode) {
  std::string normal = normalize_mode(mode);
  if (normal.empty()) return false;
  std::lock_guard lock(mu_);
  mode_ = std::move(normal);
  return true;
}

const GroupEntry* EngineState::find_group(std::string_view name) const {
  for (const GroupEntry& group : config_.groups) {
    if (group.name == name) return &group;
  }
  return nullptr;
}

const ProxyEntry* EngineState::find_proxy(std::string_view name) const {
  for (const ProxyEntry& proxy : config_.proxies) {
    if (proxy.name == name) return &proxy;
  }
  return nullptr;
}

std::string EngineState::now_of(const GroupEntry& group) const {
  const auto it = selected_.find(group.name);
  if (it != selected_.end()) return it->second;
  // An empty group with no selection has no current member and yields "".
  return group.members.empty() ? "" : group.members.front();
}

// The caller must already know the name exists. Built-ins are checked first and proxies before
// groups, so a proxy named DIRECT is shown as Direct.
Json EngineState::info_of(std::string_view name) const {
  if (name == "DIRECT") return base_info(name, "Direct");
  if (name == "REJECT") return base_info(name, "Reject");
  if (const ProxyEntry* proxy = find_proxy(name)) return base_info(name, proxy->type);
  const GroupEntry* group = find_group(name);
  Json info = base_info(name, group->type);
  info["all"] = group->members;
  info["now"] = now_of(*group);
  info["hidden"] = false;
  info["icon"] = "";
  return info;
}

Json EngineState::proxies_json() const {
  std::lock_guard lock(mu_);
  Json proxies = Json::object();
  // Entries are added in this order: the built-ins, then proxies, then groups.
  for (const std::string_view name : {"DIRECT", "REJECT"}) proxies[name] = info_of(name);
  for (const ProxyEntry& proxy : config_.proxies) proxies[proxy.name] = info_of(proxy.name);
  for (const GroupEntry& group : config_.groups) proxies[group.name] = info_of(group.name);
  return Json{{"proxies", std::move(proxies)}};
}

std::optional<Json> EngineState::proxy_json(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (name != "DIRECT" && name != "REJECT" && find_proxy(name) == nullptr &&
      find_group(name) == nullptr) {
    return std::nullopt;
  }
  return info_of(name);
}

EngineState::SelectResult EngineState::select(std::string_view group_name,
                                              std::string_view member) {
  std::lock_guard lock(mu_);
  const GroupEntry* group = find_group(group_name);
  if (group == nullptr) {
    // A name that exists but is not a group gives NotSelectable rather than NoSuchGroup, which the
    // API answers with 400 instead of 404.
    const bool known =
        group_name == "DIRECT" || group_name == "REJECT" || find_proxy(group_name) != nullptr;
    return known ? SelectResult::NotSelectable : SelectResult::NoSuchGroup;
  }
  // Only Selector, URLTest and Fallback groups accept a selection.
  if (!selectable(*group)) return SelectResult::NotSelectable;
  if (std::find(group->members.begin(), group->members.end(), member) == group->members.end()) {
    return SelectResult::NoSuchMember;
  }
  selected_[group->name] = std::string(member);
  return SelectResult::Selected;
}

// Walks from the name through each group's current member until it reaches DIRECT, REJECT or a
// proxy; for example, group A now B, and B now proxy P, gives P's server and port.
std::optional<DelayTarget> EngineState::delay_target(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::string current(name);
  std::set<std::string, std::less<>> seen;  // groups may nest; a loop must end
  for (;;) {
    if (current == "DIRECT") return builtin(DelayTarget::Kind::Direct);
    if (current == "REJECT") return builtin(DelayTarget::Kind::Reject);
    if (const ProxyEntry* proxy = find_proxy(current)) {
      return DelayTarget{
          .kind = DelayTarget::Kind::Node, .server = proxy->server, .port = proxy->port};
    }
    const GroupEntry* group = find_group(current);
    if (group == nullptr) {
      // Known at the top but the chain ends nowhere (an empty group): the
      // test fails the way an unusable member does.
      return current == name ? std::nullopt : std::optional(builtin(DelayTarget::Kind::Reject));
    }
    // Reaching a group a second time means a loop, such as A now B and B now A; the walk then ends
    // and the test fails as REJECT.
    if (!seen.insert(current).second) return builtin(DelayTarget::Kind::Reject);
    current = now_of(*group);
  }
}

Json EngineState::configs_json() const {
  std::lock_guard lock(mu_);
  // Knob values, when set, replace the configuration's tun settings; the other listener ports are
  // reported as fixed zeros.
  const bool tun_enable = tun_enable_override_.value_or(config_.tun.enable);
  const std::string tun_device = tun_device_override_.value_or(config_.tun.device);
  return Json{{"port", 0},
              {"socks-port", 0},
              {"redir-port", 0},
              {"tproxy-port", 0},
              {"mixed-port", config_.mixed_port},
              {"allow-lan", false},
              {"bind-address", "*"},
              {"mode", mode_},
              {"log-level", log_level_name(config_.log_level)},
              {"ipv6", false},
              {"tun", Json{{"enable", tun_enable}, {"device", tun_device}}}};
}

}  // namespace engine_double
