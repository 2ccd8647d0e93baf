/*
 * Synchronous looks at the core's engine. The liveness probe runs one request on the core's
 * runtime. The reload check requires a running engine, then compares node_set_identity of the
 * session's list with that of the new list.
 */
#include "core/lifecycle/engine_probes.h"

#include <optional>
#include <string>

#include "core/quelt_core.h"
#include "engine/clash_api.h"
#include "node/canonical.h"
#include "node/standard_node.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

// None when the text is no node array; the canonical map lets lists in different orders compare
// equal.
std::optional<std::string> node_set_identity(std::string_view nodes_json) {
  auto nodes = node::parse_node_list_json(nodes_json);
  if (!nodes) return std::nullopt;
  return node::node_canonical_map(*nodes);
}

}  // namespace

bool core_engine_running(QueltCore& core) {
  return core.read_engine()->state().kind == engine::EngineState::Kind::Running;
}

bool clash_api_alive_blocking(QueltCore& core, std::uint16_t port) {
  if (port == 0) return false;
  auto alive = core.runtime().block_on(
      [port](std::stop_token stop) { return engine::clash_api_alive(port, kLivenessProbeMs, stop); });
  // An absent result from the runtime counts as not alive, the same as a failed probe.
  return alive.value_or(false);
}

void set_selected_node(Cell<EngineSession>& session, std::string_view node) {
  auto guard = lock_recover(session, "session");
  const std::string_view trimmed = unicode::trim(node);
  if (trimmed.empty()) {
    guard->selected_node.reset();
    log::info(kTarget, "[QueltCore] set_selected_node: None");
    return;
  }
  guard->selected_node = std::string(trimmed);
  log::info(kTarget, "[QueltCore] set_selected_node: Some(\"" + std::string(trimmed) + "\")");
}

bool engine_needs_reload_for_nodes(QueltCore& core, std::string_view nodes_json) {
  if (!core_engine_running(core)) return false;
  // The list is copied under the session lock, which is released before parsing.
  const std::optional<std::string> running_json = lock_recover(core.session, "session")->nodes_json;
  if (!running_json) return false;
  const auto running = node_set_identity(*running_json);
  const auto wanted = node_set_identity(nodes_json);
  if (!running || !wanted || *running == *wanted) return false;
  log::info(kTarget, "[QueltCore] engine_needs_reload_for_nodes: 节点集已变，需重生成配置");
  return true;
}

}  // namespace quelt
