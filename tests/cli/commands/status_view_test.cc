/*
 * Checks the text status_view_text builds from StatusFacts for the program name "qc". The text is
 * a heading followed by one line per fact. The mode line appears only when connected, and known
 * mode names are replaced by display words.
 */
#include "cli/commands/status_view.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::cli {
namespace {

TEST(StatusView, ShowsTheModeOnlyWhenConnected) {
  struct Row {
    const char* name;
    StatusFacts facts;
    std::string text;
  };
  const std::string head = "\n  qc 状态\n  ─────────────────────\n";
  // Fields left out keep their defaults. The third row has an empty engine_mode, which prints the
  // unknown-mode word. The first and third rows leave out cached_nodes and get no node-count line.
  const Row rows[] = {
      {"not connected, nothing chosen, nothing cached",
       {.connected = false, .engine_mode = "global", .port = 2080, .logged_in = false},
       head + "  状态:   [未连接]\n  节点:   未选择\n  端口:   2080\n  登录:   未登录\n"},
      {"connected in global mode",
       {.connected = true,
        .selected_node = "香港 01",
        .engine_mode = "global",
        .port = 7890,
        .logged_in = true,
        .cached_nodes = 3},
       head + "  状态:   [已连接]\n  节点:   香港 01\n  模式:   全局\n  端口:   7890\n"
              "  登录:   已登录\n  节点数: 3\n"},
      {"connected, the mode query failed",
       {.connected = true, .port = 2080, .logged_in = true},
       head + "  状态:   [已连接]\n  节点:   未选择\n  模式:   未知\n  端口:   2080\n"
              "  登录:   已登录\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(status_view_text("qc", row.facts), row.text);
  }
}

TEST(StatusView, ModeNamesAreShownInChineseAndOthersAsTheyAre) {
  struct Row {
    const char* mode;
    const char* line;
  };
  // Only the three names global, direct and rule are translated. "Script" shows that any other
  // value is printed as given.
  const Row rows[] = {{"global", "  模式:   全局\n"},
                      {"direct", "  模式:   直连\n"},
                      {"rule", "  模式:   规则\n"},
                      {"Script", "  模式:   Script\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    const std::string text = status_view_text("qc", {.connected = true, .engine_mode = row.mode});
    EXPECT_NE(text.find(row.line), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quelt::cli
