/*
 * Runs the connect's three lists as a small state machine. Each Step shows one list, and the
 * chosen index either moves on, steps back one list, or returns none to end the connect. Every
 * answer goes into one ConnectChoices, so going back keeps the earlier values.
 */
#include "cli/commands/connect_choices.h"

#include <vector>

#include "cli/terminal/select_list.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kBack = "← 返回";

enum class Step { Tun, Mode, Node, Done };

// The chosen index, or none for a cancel or a list that could not run.
std::optional<std::size_t> choose(const PromptTerminal& terminal, std::string prompt,
                                  const std::vector<std::string>& items) {
  auto chosen = select_from_list(terminal, items, {.prompt = std::move(prompt)});
  if (!chosen) return std::nullopt;
  return *chosen;
}

}  // namespace

std::optional<ConnectChoices> ask_connect_choices(
    const PromptTerminal& terminal, std::span<const std::string> node_labels,
    const std::function<bool(std::size_t)>& accept_node) {
  const std::vector<std::string> tun_items = {"否 (系统代理模式)", "是 (TUN 透明代理，需要 root)",
                                              std::string(kBack)};
  const std::vector<std::string> mode_items = {"规则模式", "全局模式", "直连模式",
                                               std::string(kBack)};
  std::vector<std::string> node_items = {"自动选择 (测速选最快)"};
  node_items.insert(node_items.end(), node_labels.begin(), node_labels.end());
  node_items.emplace_back(kBack);

  ConnectChoices choices;
  Step step = Step::Tun;
  while (step != Step::Done) {
    switch (step) {
      case Step::Tun: {
        const auto chosen = choose(terminal, "开启 TUN 模式?", tun_items);
        // Index 2 is the back entry, and on the first list it ends the connect just as a cancel
        // does.
        if (!chosen || *chosen == 2) return std::nullopt;
        choices.tun = *chosen == 1;
        step = Step::Mode;
        break;
      }
      case Step::Mode: {
        const auto chosen = choose(terminal, "代理模式", mode_items);
        if (!chosen) return std::nullopt;
        if (*chosen == 3) {
          step = Step::Tun;
          break;
        }
        // Indexes 0 to 2 map straight into kRoutingModes, so its order must match mode_items:
        // picking 全局模式 (index 1) stores "global".
        choices.mode = kRoutingModes[*chosen];
        step = Step::Node;
        break;
      }
      case Step::Node: {
        const auto chosen = choose(terminal, "选择节点", node_items);
        if (!chosen) return std::nullopt;
        // The automatic entry at 0 shifts the node labels by one, and back comes last. With three
        // nodes there are five items: 0 automatic, 1 to 3 the nodes, 4 back.
        if (*chosen == node_items.size() - 1) {
          step = Step::Mode;
          break;
        }
        if (*chosen == 0) {
          choices.node.reset();
          step = Step::Done;
          break;
        }
        const std::size_t node = *chosen - 1;
        // A refused node leaves step at Node, so the loop shows the node list again.
        if (!accept_node(node)) break;  // the node list again
        choices.node = node;
        step = Step::Done;
        break;
      }
      case Step::Done:
        break;
    }
  }
  return choices;
}

}  // namespace quelt::cli
