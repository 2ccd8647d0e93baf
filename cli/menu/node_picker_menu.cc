/*
 * Builds the node picker's labels from the cached nodes and carries out a switch. It loads the
 * cached nodes from the store, marks each node the current engine kind cannot run and the stored
 * selection, and lets the user pick. It then asks the core to select that node, and only after the
 * core accepts does it reload and save the store. Names and labels are kept in parallel vectors,
 * so a chosen index reads the node name directly.
 */
#include "cli/menu/node_picker_menu.h"

#include <fmt/format.h>

#include "cli/cached_nodes.h"
#include "cli/cli_config.h"
#include "cli/failure_lines.h"
#include "cli/terminal/console_output.h"
#include "cli/terminal/select_list.h"
#include "core/engine_entries.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli";

}  // namespace

NodePickerList node_picker_list(std::span<const json::Value> nodes,
                                const std::optional<std::string>& selected,
                                const std::function<bool(const json::Value&)>& unsupported) {
  const std::string current = selected.value_or("");
  NodePickerList list;
  std::optional<std::size_t> initial;
  for (const json::Value& node : nodes) {
    std::string name = node_display_name(node);
    std::string label = name;
    if (unsupported(node)) label += " [协议不受当前引擎支持]";
    // The comparison uses the bare display name, before any suffix is added to the label.
    if (name == current) {
      label += " ← 当前";
      // With duplicate names, every match gets the marker but only the first sets the highlight:
      // two nodes named A, with A selected, are both marked and the highlight goes to position 0.
      if (!initial) initial = list.names.size();
    }
    list.names.push_back(std::move(name));
    list.labels.push_back(std::move(label));
  }
  list.labels.emplace_back("← 返回");
  // With no match the highlight falls on the first node, or on the back entry alone when the cache
  // holds no nodes.
  list.initial = initial.value_or(0);
  return list;
}

void pick_node_menu(QueltCore& core, const std::string& data_dir,
                    const NodeUnsupportedCheck& unsupported) {
  log::info(kTarget, "[节点] 选择节点开始");
  const CliConfig config = CliConfig::load(data_dir);
  if (!config.nodes_json) {
    log::warn(kTarget, "[节点] 选择节点失败: 无缓存节点");
    print_err("  ❌ 没有缓存的节点\n");
    return;
  }
  const auto nodes = parse_cached_nodes(*config.nodes_json);
  if (!nodes) {
    log::error(kTarget, "[节点] 选择节点失败: 节点数据解析失败");
    print_err("  ❌ 节点数据损坏\n");
    return;
  }
  log::info(kTarget, fmt::format("[节点] 节点列表: {}个节点, 当前选中={}", nodes->size(),
                                 config.selected_node.value_or("无")));

  // The engine kind is read once, before the list is built, and captured by the lambda, so every
  // node is checked against the same kind.
  const node::EngineType engine = core.read_engine()->engine_type();
  const NodePickerList list =
      node_picker_list(*nodes, config.selected_node,
                       [&](const json::Value& node) { return unsupported(engine, node); });
  auto terminal = PromptTerminal::open_controlling();
  if (!terminal) return;
  const auto chosen =
      select_from_list(*terminal, list.labels, {.prompt = "选择节点", .initial = list.initial});
  // The back entry's position equals names.size(), so the range check turns it into a plain
  // return, like a cancel or a failed prompt.
  if (!chosen || !*chosen || **chosen >= list.names.size()) return;

  const std::string& name = list.names[**chosen];
  log::info(kTarget, fmt::format("[节点] 正在切换到: {}", name));
  const auto selected = select_node_entry(core, name);
  if (!selected) {
    log::error(kTarget, fmt::format("[节点] 选择节点失败: 节点={}, 错误={}", name,
                                    to_string(selected.error())));
    print_err(core_failure_text("  ❌ ", "切换失败", selected.error()));
    return;
  }
  log::info(kTarget, fmt::format("[节点] 选择节点成功: {}, 保存配置", name));
  // The store is loaded again rather than reusing config, so anything written to it since the
  // first load is kept and only the selected node is replaced.
  CliConfig updated = CliConfig::load(data_dir);
  updated.selected_node = name;
  // The engine uses the node now whatever the store does; a choice the store
  // cannot keep is said plainly, as the status and the lists of the next
  // start still show the old one.
  if (auto saved = updated.save(data_dir); !saved) {
    log::error(kTarget, fmt::format("[节点] 节点选择保存失败: {}", saved.error().text()));
    print_out(fmt::format("  已切换到: {}\n", printable_text(name)));
    print_err(fmt::format("  ❌ 节点选择保存失败，下次启动不会保留: {}\n", saved.error().text()));
    return;
  }
  print_out(fmt::format("  ✅ 已切换到: {}\n", printable_text(name)));
}

}  // namespace quelt::cli
