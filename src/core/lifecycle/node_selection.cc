#include "core/lifecycle/node_selection.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/group_selection_record.h"
#include "core/lifecycle/engine_restart.h"
#include "core/lifecycle/node_json_input.h"
#include "core/lifecycle/our_engine_port.h"
#include "core/quelt_core.h"
#include "node/engine_support.h"
#include "node/node_helpers.h"
#include "node/protocol.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";
constexpr std::string_view kMainGroup = "PROXY";

using engine::EngineType;

// Some("name") or None.
std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", json::debug_quote(*value)) : std::string("None");
}

// Puts back the choice this call replaced.
void restore_selected_node(QueltCore& core, const std::optional<std::string>& previous) {
  lock_recover(core.session, "session")->selected_node = previous;
}

// Why the engine kind cannot run the named node of the session's list; none
// when it can, when the node is not listed, or when there is no list to
// judge by.
std::optional<std::string> precheck_rejection(QueltCore& core, EngineType type,
                                              const std::string& name) {
  const std::optional<std::string> nodes_json = lock_recover(core.session, "session")->nodes_json;
  if (!nodes_json) return std::nullopt;
  // An unreadable list was reported already; the engine judges the name.
  auto nodes = parse_nodes_for_call_site(core.telemetry(), *nodes_json, "select_node.precheck");
  if (!nodes) return std::nullopt;
  const auto chosen = std::ranges::find(*nodes, name, &node::StandardNode::name);
  if (chosen == nodes->end() || node::node_supported_by_engine(type, *chosen)) return std::nullopt;
  const std::string_view protocol = node::protocol_tag(chosen->protocol);
  return node::engine_supports_protocol(type, protocol) ? std::string("VLESS Encryption")
                                                        : node::protocol_badge(protocol);
}

void record_main_group_choice(QueltCore& core, const std::string& name) {
  if (auto recorded = record_group_selection(core, kMainGroup, name); !recorded) {
    log::warn(kTarget,
              fmt::format("[QueltCore] select_node 同步 group_selections 失败 (非致命): {}",
                          to_string(recorded.error())));
  }
}

void log_rollback(std::string_view message, const std::string& name,
                  const std::optional<std::string>& previous, const CoreError& error) {
  log::warn(kTarget, message,
            {{"attempted", name},
             {"rolled_back_to", optional_debug(previous)},
             {"err", to_string(error)}});
}

std::expected<void, CoreError> select_by_restart(QueltCore& core, engine::EngineManager& manager,
                                                 const std::string& name,
                                                 const std::optional<std::string>& previous) {
  log::info(kTarget, "[QueltCore] Xray: 需要重启引擎来切换节点");
  auto restarted = restart_engine_with_session_nodes(core, manager, name);
  if (!restarted) {
    restore_selected_node(core, previous);
    if (restarted.error().stage == RestartStage::EngineChange) {
      log_rollback("[QueltCore] Xray 节点切换失败,已回滚 session.selected_node", name, previous,
                   restarted.error().error);
    }
    return std::unexpected(std::move(restarted.error().error));
  }
  log::info(kTarget, fmt::format("[QueltCore] ✅ Xray 节点切换成功: {}", name));
  record_main_group_choice(core, name);
  return {};
}

}  // namespace

std::expected<void, CoreError> select_node_entry(QueltCore& core, std::string name) {
  const std::optional<std::string> notice_node =
      core.health().write_select_marker(core, std::nullopt, name, std::nullopt);
  auto selected = select_node(core, name);
  if (selected) core.health().note_user_selected_other(core, notice_node);
  return selected;
}

std::expected<void, CoreError> select_node(QueltCore& core, const std::string& name) {
  log::info(kTarget, fmt::format("[QueltCore] select_node: {}", name));
  std::optional<std::string> previous;
  {
    auto session = lock_recover(core.session, "session");
    previous = std::exchange(session->selected_node, name);
  }
  log::debug(kTarget, "[QueltCore] session.selected_node 写入",
             {{"prev", optional_debug(previous)}, {"new", name}});

  // The manager's requests go to our engine's judged port, or nowhere.
  (void)our_engine_api_port(core);
  const EngineReadAccess manager = core.read_engine();
  const EngineType type = manager->engine_type();
  if (type == EngineType::Xray) return select_by_restart(core, *manager, name, previous);

  if (auto reason = precheck_rejection(core, type, name)) {
    log::warn(kTarget,
              fmt::format("[QueltCore] {} 拒绝切换到节点 '{}': 当前引擎编不出该节点（协议 {}）",
                          engine::engine_type_debug(type), name, *reason));
    restore_selected_node(core, previous);
    return std::unexpected(CoreError::with_params("config_protocol_unsupported", {*reason}));
  }

  if (auto switched = manager->select_node(name); !switched) {
    CoreError error = core_error_from_engine(switched.error());
    restore_selected_node(core, previous);
    log_rollback("[QueltCore] Clash API select_node 失败,已回滚 session.selected_node", name,
                 previous, error);
    return std::unexpected(std::move(error));
  }
  record_main_group_choice(core, name);
  return {};
}

}  // namespace quelt
