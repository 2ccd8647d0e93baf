#pragma once
// Which main menu a pass shows: its title and its items, from what the pass
// found (login, recorded connection, an engine answering, the delay-test
// switch). Pure.

#include <string>
#include <vector>

namespace quelt::cli {

enum class MenuAction {
  Login,
  Connect,
  StopEngine,  // stop an engine that answers while no connection is recorded
  Nodes,
  Test,
  Refresh,
  Logout,
  Update,  // the version notice, not the self-update of the subcommand
  Quit,
  Disconnect,
  SelectNode,
  SwitchMode,
  Status,
  QuitKeepProxy,  // leave the menu, the proxy keeps running
};

struct MenuItem {
  std::string label{};
  MenuAction action = MenuAction::Quit;
  bool operator==(const MenuItem&) const = default;
};

struct MenuFacts {
  bool logged_in = false;
  bool connection_recorded = false;
  // The engine is Running in this process, or something answers on the
  // recorded control port.
  bool engine_alive = false;
  bool delay_test_enabled = true;
  std::string update_label{};
};

struct MenuView {
  // "[ON] " when logged in and connected, else "[OFF] ".
  std::string title{};
  std::vector<MenuItem> items{};
};

MenuView menu_view(const MenuFacts& facts);

// The line above the list: "{title}─────── 主菜单 ───────\n".
std::string menu_heading(const MenuView& view);

}  // namespace quelt::cli
