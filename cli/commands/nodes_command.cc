#include "cli/commands/nodes_command.h"

#include <fmt/format.h>

#include <span>
#include <string_view>

#include "cli/cached_nodes.h"
#include "cli/cli_config.h"
#include "cli/commands/first_record_by_name.h"
#include "cli/commands/node_delays.h"
#include "cli/terminal/console_output.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

// " [{}ms]" from the first record of the name; nothing when that record
// holds no delay (later records of the name are not looked at).
std::string delay_text(const FirstRecordByName<NodeDelayRecord>& delays, const std::string& name) {
  const NodeDelayRecord* record = delays.find(name);
  if (record == nullptr || !record->delay_ms) return {};
  return fmt::format(" [{}ms]", *record->delay_ms);
}

}  // namespace

void cmd_nodes(const std::string& data_dir) {
  log::info(kTarget, "[节点] 查看节点列表");
  const CliConfig config = CliConfig::load(data_dir);
  if (!config.nodes_json) {
    // A logged-in user gets nodes from a refresh, not from another login.
    print_err(config.session_json ? "  ❌ 没有缓存的节点，请先登录或刷新订阅\n"
                                  : "  ❌ 没有缓存的节点，请先登录\n");
    return;
  }
  const auto nodes = parse_cached_nodes(*config.nodes_json);
  if (!nodes) {
    print_err(fmt::format("  ❌ 节点数据损坏: {}\n", nodes.error()));
    return;
  }
  const std::string selected = config.selected_node.value_or("");
  const std::vector<NodeDelayRecord> records = read_node_delays(config.node_delays);
  const FirstRecordByName<NodeDelayRecord> delays{std::span(records)};

  std::string text = fmt::format("\n  节点列表 ({} 个):\n\n", nodes->size());
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const std::string name = node_display_name((*nodes)[i]);
    text += fmt::format("  {:>2}. {}{}{}\n", i + 1, printable_text(name), delay_text(delays, name),
                        name == selected ? " ← 当前" : "");
  }
  print_out(text);
}

}  // namespace quelt::cli
