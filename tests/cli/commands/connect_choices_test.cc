/*
 * Drives ask_connect_choices through a pseudo-terminal. It shows three lists in turn, TUN off or
 * on, then the proxy mode, then the node, and each Enter moves to the next list. A back item
 * returns to the previous list, and Esc or back from the first list yields no choices. A node the
 * accept callback rejects puts the node list up again.
 */
#include "cli/commands/connect_choices.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/pty_driver.h"

namespace quelt::cli {
namespace {

using testing::kArrowDown;
using testing::kArrowUp;

constexpr std::string_view kEsc = "\x1b";

std::string keys(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

class ConnectChoicesTest : public ::testing::Test {
 protected:
  // Runs the lists over nodes a, b, c (b refused) on a fresh terminal,
  // typing `typed` once the first list is up.
  std::optional<ConnectChoices> ask(const std::string& typed) {
    // Only b carries the refusal note. The callback records every index it is offered and rejects
    // index 1.
    const std::vector<std::string> labels = {"a", "b [协议不受当前引擎支持]", "c"};
    testing::PtyDriver pty(testing::PtyOptions{.columns = 60, .rows = 20});
    auto terminal = PromptTerminal::borrow(pty.terminal_fd(), pty.terminal_fd());
    // The lists block while reading the terminal, so they run on another thread while this one
    // types the keys.
    auto result = std::async(std::launch::async, [&] {
      return ask_connect_choices(terminal, labels, [this](std::size_t index) {
        refused_.push_back(index);
        return index != 1;
      });
    });
    // Keys are sent only once the first list's prompt appears on the terminal.
    EXPECT_TRUE(pty.wait_for_output("开启 TUN 模式?"));
    pty.send(typed);
    return result.get();
  }

  std::vector<std::size_t> refused_;  // every node offered to accept_node
};

TEST_F(ConnectChoicesTest, EachListSetsItsChoice) {
  struct Row {
    std::string name;
    std::string typed;
    bool tun;
    std::string mode;
    std::optional<std::size_t> node;
  };
  // In these rows the mode list reads rule, global, direct. The node list starts with the
  // automatic choice (no node), followed by a, b and c. Arrow up from an item reaches the list's
  // back item.
  const Row rows[] = {
      {"first items", "\r\r\r", false, "rule", std::nullopt},
      {"tun, direct, node c",
       keys({kArrowDown, "\r", kArrowDown, kArrowDown, "\r", kArrowDown, kArrowDown, kArrowDown,
             "\r"}),
       true, "direct", 2},
      // TUN on, back from the mode list, TUN off, then back from the node
      // list to the mode list, global, node a.
      {"back and forth",
       keys({kArrowDown, "\r", kArrowUp, "\r", "\r", "\r", kArrowUp, "\r", kArrowDown, "\r",
             kArrowDown, "\r"}),
       false, "global", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto choices = ask(row.typed);
    ASSERT_TRUE(choices.has_value());
    EXPECT_EQ(choices->tun, row.tun);
    EXPECT_EQ(choices->mode, row.mode);
    EXPECT_EQ(choices->node, row.node);
  }
}

TEST_F(ConnectChoicesTest, ARefusedNodeShowsTheNodeListAgain) {
  const auto choices =
      ask(keys({"\r\r", kArrowDown, kArrowDown, "\r", kArrowDown, kArrowDown, kArrowDown, "\r"}));
  ASSERT_TRUE(choices.has_value());
  EXPECT_EQ(choices->node, 2u);
  // The automatic choice never reaches the callback; both b and c do. After b is refused, the list
  // opens on its first item again, so reaching c takes three downs.
  EXPECT_EQ(refused_, (std::vector<std::size_t>{1, 2}));
}

TEST_F(ConnectChoicesTest, EscOrBackFromTheFirstListEndsTheConnect) {
  const std::string rows[] = {
      std::string(kEsc),
      keys({"\r", kEsc}),
      keys({"\r\r", kEsc}),
      keys({kArrowUp, "\r"}),
  };
  for (const std::string& typed : rows) {
    SCOPED_TRACE(::testing::PrintToString(typed));
    EXPECT_EQ(ask(typed), std::nullopt);
  }
  // refused_ collects across all rows, and none of them got as far as choosing a node.
  EXPECT_TRUE(refused_.empty());
}

}  // namespace
}  // namespace quelt::cli
