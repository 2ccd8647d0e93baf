/*
 * Rebuilds an engine start from what the session recorded of the previous one. copy_last_start
 * turns the session into an EngineStartRequest, and both entry points depend on it.
 * restart_engine_with_session_nodes reparses that request's nodes and can rotate a requested node
 * to the front. It then builds generator options from the session and checks the crash circuit
 * before it stops and starts through the caller's engine manager, tagging each error with its
 * stage. restart_with_current_session instead goes through engine_stop and the full start path
 * under the lifecycle lock, and brings a standby engine back with its record and watchdog.
 */
#include "core/lifecycle/engine_restart.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/generator_inputs.h"
#include "core/lifecycle/dns_inputs.h"
#include "core/lifecycle/engine_data_dir.h"
#include "core/lifecycle/engine_spawn_options.h"
#include "core/lifecycle/engine_start.h"
#include "core/lifecycle/engine_start_entry.h"
#include "core/lifecycle/engine_stop.h"
#include "core/lifecycle/node_json_input.h"
#include "core/quelt_core.h"
#include "core/standby/standby_watchdog.h"
#include "exits/json_error_log.h"

namespace quelt {
namespace {

using engine::EngineType;

// Preparation failures leave the running engine as it was; the caller can rely on nothing having
// been stopped.
std::unexpected<RestartError> preparation_failed(CoreError error) {
  return std::unexpected(RestartError{std::move(error), RestartStage::Preparation});
}

// EngineChange failures come from the stop or the start, so the previous engine may already be
// gone.
std::unexpected<RestartError> engine_change_failed(CoreError error) {
  return std::unexpected(RestartError{std::move(error), RestartStage::EngineChange});
}

// What the last start left in the session, as the request that repeats it.
std::expected<EngineStartRequest, CoreError> copy_last_start(const EngineSession& session) {
  // nodes_json is checked before binary_path, so a session lacking both reports engine_no_session.
  if (!session.nodes_json) return std::unexpected(CoreError::from_code("engine_no_session"));
  if (!session.binary_path) return std::unexpected(CoreError::from_code("engine_no_path"));
  return EngineStartRequest{.nodes_json = *session.nodes_json,
                            .binary_path = *session.binary_path,
                            .mixed_port = session.mixed_port,
                            .api_port = session.api_port,
                            .tun = session.tun_enabled};
}

// Moves the first node named `head` to the front; the others keep their
// order.
bool move_to_head(std::vector<node::StandardNode>& nodes, const std::string& head) {
  // Matches by the node's name; with duplicate names only the first match moves.
  const auto found = std::ranges::find(nodes, head, &node::StandardNode::name);
  if (found == nodes.end()) return false;
  // Rotating [found, found+1) to the front shifts the nodes before it back by one: [A, B, C, D]
  // with head C becomes [C, A, B, D]. A head already first leaves the list unchanged.
  std::rotate(nodes.begin(), found, found + 1);
  return true;
}

// The session lock covers only the copied fields; the DNS, data directory, gid and spawn lookups
// run after it is released.
config::GenerateOptions restart_options(QueltCore& core, const EngineStartRequest& last,
                                        const std::optional<std::string>& head_node) {
  std::optional<std::string> custom_dns_url;
  config::GenerateOptions options = config::GenerateOptions::defaults();
  {
    const auto session = lock_recover(core.session, "session");
    custom_dns_url = session->custom_dns_url;
    options.allow_lan = session->allow_lan;
    // A stored mode outside 0..2 falls back to mode 0; for example 5 becomes ProxyMode 0.
    options.mode =
        static_cast<config::ProxyMode>(session->proxy_mode <= 2 ? session->proxy_mode : 0);
    // A given head_node overrides the session's selection, so the node moved to the front is also
    // the configuration's chosen node.
    options.selected_node = head_node ? head_node : session->selected_node;
  }
  options.dns_url = allowed_custom_dns_url(core, custom_dns_url);
  // The injected DNS settings depend on whether a custom DNS URL survived allowed_custom_dns_url.
  options.dns_config_json = inject_dns_settings(core, options.dns_url.has_value());
  options.data_dir = engine_data_dir(core, EngineType::Xray);
  options.gid = *lock_recover(core.engine_subprocess_gid, "engine_subprocess_gid");
  // Ports and TUN come from the last request instead of a new port choice, so the restarted engine
  // keeps the same listeners.
  options.mixed_port = last.mixed_port;
  options.api_port = last.api_port;
  options.tun_pref = last.tun;
  engine_spawn_options(core, options, EngineType::Xray);
  return options;
}

}  // namespace

std::expected<void, RestartError> restart_engine_with_session_nodes(
    QueltCore& core, engine::EngineManager& manager, const std::optional<std::string>& head_node) {
  std::expected<EngineStartRequest, CoreError> last;
  {
    // Unlike lock_recover elsewhere, a poisoned session lock here ends the restart with
    // internal_lock_poisoned.
    const auto session = core.session.lock_plain();
    if (core.session.poisoned()) {
      return preparation_failed(CoreError::from_code("internal_lock_poisoned"));
    }
    last = copy_last_start(*session);
  }
  if (!last) return preparation_failed(std::move(last.error()));

  // Accepts either a JSON list or a single node, as the last start stored them.
  auto nodes = parse_node_list_or_single(last->nodes_json);
  if (!nodes) {
    return preparation_failed(CoreError::internal("internal_serialize_failed",
                                                  exits::loggable_json_error(nodes.error())));
  }
  // An unknown head node fails here, before the crash circuit check and the stop.
  if (head_node && !move_to_head(*nodes, *head_node)) {
    return preparation_failed(CoreError::with_params("engine_node_not_found", {*head_node}));
  }
  const config::GenerateOptions options = restart_options(core, *last, head_node);

  // The circuit is checked after all preparation and before the stop, so a blocked circuit leaves
  // the current engine running. The remaining seconds become the error's parameter.
  if (const auto circuit = core.options().crash_circuit->status(); circuit.blocked) {
    return preparation_failed(CoreError::with_params("engine_start_retries_exhausted",
                                                     {std::to_string(circuit.remaining_secs)}));
  }
  if (auto stopped = manager.stop(); !stopped) {
    return engine_change_failed(core_internal_error("engine_stop_failed", stopped.error()));
  }
  // Starts with the last binary and API port, the nodes as reordered above, and the Xray data
  // directory.
  if (auto started =
          manager.start_with_nodes(last->binary_path, engine_data_dir(core, EngineType::Xray),
                                   last->api_port, *nodes, options);
      !started) {
    return engine_change_failed(core_internal_error("engine_restart_failed", started.error()));
  }
  return {};
}

std::expected<void, CoreError> restart_with_current_session(QueltCore& core) {
  // Without an earlier start this returns before the lifecycle lock is taken, so nothing is
  // stopped.
  auto last = copy_last_start(*lock_recover(core.session, "session"));
  if (!last) return std::unexpected(std::move(last.error()));

  // Held until return, across the stop, the start and the standby record update.
  std::lock_guard lifecycle(core.statics().engine_lifecycle_lock);
  // Read before the stop, so the restart follows the kind of engine that was running then.
  const bool standby = core.statics().standby_state.lock_plain()->active;
  if (auto stopped = engine_stop(core); !stopped) return stopped;

  EngineStartRequest request = std::move(*last);
  if (!standby) return start_formal_engine(core, std::move(request));

  // The standby engine comes back as what it was: a test engine that
  // carries no user traffic and shares nothing.
  request.tun = false;
  // no_lan makes the start's preference resolution force LAN sharing off whatever the session
  // says.
  request.no_lan = true;
  // A failed start returns before the standby record is touched, leaving the engine stopped.
  if (auto started = engine_start(core, request); !started) return started;
  {
    // Marks the record active with the current time as its last use and bumps the generation, for
    // example from 4 to 5.
    auto record = core.statics().standby_state.lock_plain();
    record->active = true;
    record->last_use = std::chrono::steady_clock::now();
    ++record->generation;
  }
  // Spawned only after the record is written and the start succeeded.
  spawn_standby_idle_watchdog(core);
  return {};
}

}  // namespace quelt
