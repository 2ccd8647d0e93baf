/*
 * Tests menu_view, which turns MenuFacts into a title and an ordered list of items, and
 * menu_heading, which frames the title into the main menu line. The title is [ON] only when the
 * user is logged in, a connection is recorded and the engine is alive. Logged out, the list is
 * login, update and quit. A live engine without a recorded connection adds the engine stop, the
 * delay test item follows delay_test_enabled, and the update item takes its label from the facts.
 */
#include "cli/menu/menu_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::cli {
namespace {

// Keeps the items' order, so the comparisons also check the order.
std::vector<std::string> labels_of(const MenuView& view) {
  std::vector<std::string> labels;
  for (const MenuItem& item : view.items) labels.push_back(item.label);
  return labels;
}

TEST(MenuView, ListsFollowLoginConnectionEngineAndTestSwitch) {
  struct Row {
    const char* name;
    MenuFacts facts;
    std::string title;
    std::vector<std::string> labels;
  };
  const std::vector<std::string> connected = {
      "断开连接", "切换节点", "节点列表", "测速",     "切换模式 (规则/全局/直连)",
      "查看状态", "刷新订阅", "退出登录", "检查更新", "退出菜单 (代理保持运行)"};
  const Row rows[] = {
      {"not logged in, engine up and connection recorded",
       {.logged_in = false,
        .connection_recorded = true,
        .engine_alive = true,
        .update_label = "检查更新"},
       "[OFF] ",
       {"登录", "检查更新", "退出"}},
      {"logged in and connected",
       {.logged_in = true,
        .connection_recorded = true,
        .engine_alive = true,
        .update_label = "检查更新"},
       "[ON] ",
       connected},
      {"connection recorded but nothing answers",
       {.logged_in = true,
        .connection_recorded = true,
        .engine_alive = false,
        .update_label = "检查更新"},
       "[OFF] ",
       {"连接代理", "节点列表", "测速", "刷新订阅", "退出登录", "检查更新", "退出"}},
      {"an engine answers without a recorded connection",
       {.logged_in = true,
        .connection_recorded = false,
        .engine_alive = true,
        .update_label = "更新 qc"},
       "[OFF] ",
       {"连接代理", "停止后台引擎", "节点列表", "测速", "刷新订阅", "退出登录", "更新 qc", "退出"}},
      {"delay tests switched off, disconnected",
       {.logged_in = true, .delay_test_enabled = false, .update_label = "检查更新"},
       "[OFF] ",
       {"连接代理", "节点列表", "刷新订阅", "退出登录", "检查更新", "退出"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const MenuView view = menu_view(row.facts);
    EXPECT_EQ(view.title, row.title);
    EXPECT_EQ(labels_of(view), row.labels);
  }
}

TEST(MenuView, ConnectedWithoutDelayTestsHasNoTestItem) {
  const MenuView view = menu_view({.logged_in = true,
                                   .connection_recorded = true,
                                   .engine_alive = true,
                                   .delay_test_enabled = false});
  for (const MenuItem& item : view.items) EXPECT_NE(item.action, MenuAction::Test);
  // The connected list has ten items; without the delay test it keeps nine, and none carries
  // MenuAction::Test.
  EXPECT_EQ(view.items.size(), 9u);
}

TEST(MenuView, HeadingCarriesTheTitle) {
  // The heading is the title followed by the fixed frame and a newline.
  EXPECT_EQ(menu_heading({.title = "[ON] "}), "[ON] ─────── 主菜单 ───────\n");
}

}  // namespace
}  // namespace quelt::cli
