/*
 * Chooses which of three item lists the main menu shows from one MenuFacts snapshot, and builds
 * the heading above it. menu_view checks login first, then whether a connection is recorded and an
 * engine is alive, and falls back to the disconnected list. Each builder adds its optional items
 * at a fixed place, so item order stays the same from one pass to the next.
 */
#include "cli/menu/menu_items.h"

#include <fmt/format.h>

namespace quelt::cli {
namespace {

std::vector<MenuItem> not_logged_in_items(const MenuFacts& facts) {
  return {{"登录", MenuAction::Login},
          {facts.update_label, MenuAction::Update},
          {"退出", MenuAction::Quit}};
}

std::vector<MenuItem> connected_items(const MenuFacts& facts) {
  std::vector<MenuItem> items{{"断开连接", MenuAction::Disconnect},
                              {"切换节点", MenuAction::SelectNode},
                              {"节点列表", MenuAction::Nodes}};
  // The speed test comes right after the node list, and only while the delay-test switch is on;
  // the connected list has nine items with it off and ten with it on.
  if (facts.delay_test_enabled) items.push_back({"测速", MenuAction::Test});
  items.insert(items.end(), {{"切换模式 (规则/全局/直连)", MenuAction::SwitchMode},
                             {"查看状态", MenuAction::Status},
                             {"刷新订阅", MenuAction::Refresh},
                             {"退出登录", MenuAction::Logout},
                             {facts.update_label, MenuAction::Update},
                             {"退出菜单 (代理保持运行)", MenuAction::QuitKeepProxy}});
  return items;
}

std::vector<MenuItem> disconnected_items(const MenuFacts& facts) {
  std::vector<MenuItem> items{{"连接代理", MenuAction::Connect}};
  // Stopping the engine is offered only when something answers, so an engine left running without
  // a recorded connection can still be ended from here.
  if (facts.engine_alive) items.push_back({"停止后台引擎", MenuAction::StopEngine});
  items.push_back({"节点列表", MenuAction::Nodes});
  if (facts.delay_test_enabled) items.push_back({"测速", MenuAction::Test});
  items.insert(items.end(), {{"刷新订阅", MenuAction::Refresh},
                             {"退出登录", MenuAction::Logout},
                             {facts.update_label, MenuAction::Update},
                             {"退出", MenuAction::Quit}});
  return items;
}

}  // namespace

MenuView menu_view(const MenuFacts& facts) {
  // A recorded connection whose engine no longer answers counts as disconnected:
  // connection_recorded=true with engine_alive=false gives the "[OFF] " list, starting with
  // Connect and with no stop item.
  const bool connected = facts.connection_recorded && facts.engine_alive;
  // Login is checked before connection state, so a logged-out user never sees connection items,
  // even when a connection is recorded.
  if (!facts.logged_in) return {.title = "[OFF] ", .items = not_logged_in_items(facts)};
  if (connected) return {.title = "[ON] ", .items = connected_items(facts)};
  return {.title = "[OFF] ", .items = disconnected_items(facts)};
}

std::string menu_heading(const MenuView& view) {
  return fmt::format("{}─────── 主菜单 ───────\n", view.title);
}

}  // namespace quelt::cli
