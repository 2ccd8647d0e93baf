#pragma once
// The interactive menu: every pass reads afresh what other runs of the
// program or the background engine may have changed (the settings store,
// the engine state, the control port), shows one of three menus and runs
// the chosen item. Returns only when the user quits; the other ways out
// (quit keeping the proxy, a successful connect, Ctrl+C in a prompt, no
// terminal) end the process.

#include <functional>
#include <memory>
#include <string>

#include "cli/commands/self_update.h"
#include "cli/engine/engine_stop.h"
#include "cli/menu/node_picker_menu.h"
#include "core/quelt_core.h"
#include "core/settings/app_settings.h"

namespace quelt::cli {

// The commands the menu hands over to. Each member has a working default;
// tests replace them.
struct MenuCommands {
  using CoreCommand =
      std::function<void(QueltCore&, const std::string& data_dir, const AppSettings&)>;

  // True when the connection was made (the program then ends).
  std::function<bool(QueltCore&, const std::string& data_dir, const AppSettings&)> connect;
  std::function<void(const std::string& data_dir)> nodes;
  CoreCommand login;
  CoreCommand test;
  CoreCommand refresh;
  std::function<void(QueltCore&, const std::string& data_dir)> logout;
  NodeUnsupportedCheck node_unsupported;
  // Loads the operator's app settings into the core and checks that the
  // stored login still belongs to their panel: at start, and again when a
  // login finds settings that name no panel.
  std::function<AppSettings(QueltCore&, const std::string& data_dir)> load_settings;

  static MenuCommands defaults();
};

// The start-up state the menu works with.
struct MenuSession {
  std::string program_name{};
  std::string data_dir{};
  CoreHandle core{};
  AppSettings settings{};
  // "更新 {program}" or "检查更新".
  std::string update_label{};
  // The core's side of every engine stop (holds its own core handle).
  std::shared_ptr<CoreEngineStop> engine_stop{};
  EngineStopOptions stop{};
  // The self-update of the menu's update item (its URL from the settings).
  SelfUpdateSettings update{};
  MenuCommands commands = MenuCommands::defaults();
};

// Runs until the user quits with "退出": the standby engine is stopped,
// "再见！" printed, telemetry flushed and the session's core handle
// released. A recorded connection keeps running.
void run_menu_loop(MenuSession& session);

}  // namespace quelt::cli
