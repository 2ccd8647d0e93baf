/*
 * Re-fetches the node list and compares the stored list before and after, ignoring per-fetch node
 * ids. Only when the list changed and a standby engine answers with no recorded connection is that
 * engine stopped and started again. The store is loaded once before the fetch and once after it,
 * so the comparison sees exactly what the fetch wrote.
 */
#include "cli/commands/refresh_command.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "cli/cli_config.h"
#include "cli/commands/fetch_nodes_command.h"
#include "cli/commands/provider_address.h"
#include "cli/engine/api_health.h"
#include "cli/engine/standby_start.h"
#include "cli/terminal/console_output.h"
#include "core/engine_entries.h"
#include "core/sources/extra_subs_envelope.h"
#include "platform/json.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

// Pause between the old engine's confirmed end and the new engine's start, taken through
// options.sleep.
constexpr std::chrono::milliseconds kBeforeStandbyRestart{300};

// The node list without the ids each fetch gives its nodes afresh: the same
// subscription fetched twice is the same list.
std::optional<json::Value> nodes_without_ids(const std::optional<std::string>& nodes_json) {
  // An absent or non-array list yields nothing, which makes the comparison report a difference.
  if (!nodes_json) return std::nullopt;
  auto nodes = json::parse(*nodes_json);
  if (!nodes || !nodes->is_array()) return std::nullopt;
  for (json::Value& node : *nodes) {
    // Only object elements lose "id"; other elements stay as they are.
    if (node.is_object()) node.erase("id");
  }
  return std::move(*nodes);
}

bool same_node_lists(const std::optional<std::string>& before,
                     const std::optional<std::string>& after) {
  // Identical texts, including both absent, are the same without parsing.
  if (before == after) return true;
  // A list that appeared or disappeared is always a change.
  if (!before || !after) return false;
  const auto old_nodes = nodes_without_ids(before);
  const auto new_nodes = nodes_without_ids(after);
  // If either side cannot be parsed, the lists count as different, so a damaged old list still
  // leads to a rebuild attempt.
  return old_nodes && new_nodes && *old_nodes == *new_nodes;
}

// The standby engine still runs the old list.
void rebuild_standby_engine(QueltCore& core, const std::string& data_dir,
                            const EngineStopOptions& options) {
  print_out("  节点已更新，重建测速引擎...\n");
  // The core's stop error is only logged. Whether the engine is gone is decided by the next step.
  if (auto stopped = engine_stop_entry(core); !stopped) {
    log::warn(kTarget, fmt::format("[订阅] engine_stop 报错（以 kill 验证为准）: {}",
                                   to_string(stopped.error())));
  }
  // If the old engine is still found, the rebuild stops here and no second engine is started.
  if (auto gone = stop_background_engine(data_dir, options); !gone) {
    log::warn(kTarget, fmt::format("[订阅] 旧 standby 引擎未能清理，跳过重建: {}",
                                   gone.error().manual_kill_command));
    return;
  }
  options.sleep(kBeforeStandbyRestart);
  // A failed start has shown its reason; nothing follows it here.
  static_cast<void>(start_cli_standby_engine(core, data_dir, options));
}

}  // namespace

void cmd_refresh(QueltCore& core, const std::string& data_dir, const AppSettings& settings,
                 const EngineStopOptions& options) {
  log::info(kTarget, "[订阅] 刷新订阅开始");
  const CliConfig before = CliConfig::load(data_dir);
  const std::string session_json = before.session_json.value_or("");
  // Third-party subscription sources allow a refresh without a session.
  if (session_json.empty() && !extra_subs_active(core)) {
    log::warn(kTarget, "[订阅] 刷新订阅失败: 无会话且无三方订阅源");
    // Without any provider address, the build-level message replaces the login hint.
    print_err(provider_address_missing(settings) ? kNoProviderAddressLine
                                                 : "  ❌ 没有订阅链接，请先登录\n");
    return;
  }
  print_out("\n  正在更新订阅...\n");
  fetch_and_cache_nodes(core, data_dir, settings, session_json);

  const CliConfig after = CliConfig::load(data_dir);
  // An unchanged list needs no engine work.
  if (same_node_lists(before.nodes_json, after.nodes_json)) return;
  // No engine answering on the recorded API port means there is nothing to rebuild.
  if (!live_engine_api_port(data_dir, after.api_port))
    return;  // the next connect or test takes the new list
  // A recorded connection keeps its engine; only a message tells the user the new nodes wait for a
  // reconnect.
  if (after.connected) {
    print_out(
        "  ℹ️  节点已更新：当前连接仍在使用旧节点，重新连接后生效\n");
    return;
  }
  rebuild_standby_engine(core, data_dir, options);
}

}  // namespace quelt::cli
