/*
 * Builds and prints the status view. show_status gathers the stored CLI config, the engine's run
 * state and a live probe of the control port into a StatusFacts, and status_view_text turns those
 * facts into fixed Chinese lines. The view counts as connected only when the config says so and
 * the engine either runs or its API answers. Only then is the engine asked for its mode.
 */
#include "cli/commands/status_view.h"

#include <fmt/format.h>

#include "cli/cached_nodes.h"
#include "cli/cli_config.h"
#include "cli/engine/api_health.h"
#include "cli/terminal/console_output.h"
#include "core/engine_entries.h"
#include "engine/clash_api.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli";

// The three known modes get Chinese labels, any other mode text is shown as reported, and a
// missing mode shows as 未知.
std::string mode_display(const std::optional<std::string>& mode) {
  if (!mode) return "未知";
  if (*mode == "global") return "全局";
  if (*mode == "direct") return "直连";
  if (*mode == "rule") return "规则";
  return *mode;
}

}  // namespace

std::string status_view_text(std::string_view program_name, const StatusFacts& facts) {
  std::string text = fmt::format("\n  {} 状态\n  ─────────────────────\n", program_name);
  text += fmt::format("  状态:   {}\n", facts.connected ? "[已连接]" : "[未连接]");
  text += fmt::format("  节点:   {}\n", printable_text(facts.selected_node.value_or("未选择")));
  if (facts.connected) text += fmt::format("  模式:   {}\n", mode_display(facts.engine_mode));
  text += fmt::format("  端口:   {}\n", facts.port);
  text += fmt::format("  登录:   {}\n", facts.logged_in ? "已登录" : "未登录");
  if (facts.cached_nodes) text += fmt::format("  节点数: {}\n", *facts.cached_nodes);
  return text;
}

void show_status(QueltCore& core, const std::string& data_dir, std::string_view program_name) {
  log::info(kTarget, "[状态] 查看状态开始");
  const CliConfig config = CliConfig::load(data_dir);
  const bool running = engine_status(core).kind == EngineStatus::Kind::Running;
  const std::optional<std::uint16_t> answering = live_engine_api_port(data_dir, config.api_port);
  const bool answers = answering.has_value();
  // Example: config.connected is true, but the engine is not running and no port answers, so
  // connected is false and the mode line is left out.
  StatusFacts facts{
      .connected = config.connected && (running || answers),
      .selected_node = config.selected_node,
      .engine_mode = std::nullopt,
      .port = config.port,
      .logged_in = config.session_json.has_value(),
      .cached_nodes = std::nullopt,
  };
  // When connected only because the engine runs, answering is empty and port 0 is passed to the
  // mode query.
  if (facts.connected)
    facts.engine_mode = engine::get_mode_blocking(core.runtime(), answering.value_or(0));
  // A stored node list that fails to parse leaves the count line out rather than showing zero.
  if (config.nodes_json) {
    if (const auto nodes = parse_cached_nodes(*config.nodes_json))
      facts.cached_nodes = nodes->size();
  }
  print_out(status_view_text(program_name, facts));
}

}  // namespace quelt::cli
