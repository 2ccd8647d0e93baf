/*
 * Drives the interactive main menu. On each pass, run_menu_loop reads the store, the core's engine
 * status and the control port into MenuFacts and lets menu_items pick the view. It then draws the
 * view through menu_select and dispatches the chosen action to a MenuCommands member or a menu
 * helper. MenuSession carries shared state across passes: a login can replace its settings, and
 * its engine stop and core handle are released only on the plain quit. A successful connect and
 * quit keeping the proxy end the process instead of returning to the loop.
 */
#include "cli/menu_loop.h"

#include <fmt/format.h>

#include <cstdio>

#include "cli/cli_config.h"
#include "cli/commands/connect_command.h"
#include "cli/commands/delay_test_command.h"
#include "cli/commands/login_command.h"
#include "cli/commands/logout_command.h"
#include "cli/commands/menu_engine_stop.h"
#include "cli/commands/nodes_command.h"
#include "cli/commands/panel_identity_check.h"
#include "cli/commands/provider_address.h"
#include "cli/commands/refresh_command.h"
#include "cli/commands/status_view.h"
#include "cli/commands/update_command.h"
#include "cli/commands/update_notice.h"
#include "cli/core_start.h"
#include "cli/engine/api_health.h"
#include "cli/exit_handling.h"
#include "cli/menu/menu_items.h"
#include "cli/menu/menu_select.h"
#include "cli/menu/mode_switch_menu.h"
#include "cli/terminal/console_output.h"
#include "core/engine_entries.h"
#include "core/health/node_json_supported_by_engine.h"
#include "engine/api_port_hint.h"
#include "log/telemetry.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli";

// What one pass found.
MenuFacts read_facts(MenuSession& session) {
  QueltCore& core = *session.core;
  const bool running = engine_status(core).kind == EngineStatus::Kind::Running;
  const CliConfig config = CliConfig::load(session.data_dir);
  const std::uint16_t api_port = engine_api_port(session.data_dir, config.api_port);
  // The health probe runs only when no engine is Running in this process, so a local engine never
  // costs a network check.
  const bool answering = !running && api_health_check(session.data_dir, api_port);
  // The core's requests that name no port go to an engine of an earlier run
  // only once it was judged ours.
  if (!running) engine::set_api_port_hint(answering ? api_port : 0);
  // Login is judged only by whether a stored session exists; the panel is not asked.
  return MenuFacts{
      .logged_in = config.session_json.has_value(),
      .connection_recorded = config.connected,
      .engine_alive = running || answering,
      .delay_test_enabled = session.settings.delay_test.enabled,
      .update_label = session.update_label,
  };
}

void quit(MenuSession& session) {
  // The stop runs first, while the engine stop and the core are still held. engine_stop is then
  // reset before the session's core is released, so the stop's own core handle is dropped first.
  stop_cli_standby_at_exit(*session.engine_stop, session.data_dir, session.stop);
  print_out("再见！\n");
  flush_telemetry(kExitTelemetryBudgetMs);
  session.engine_stop.reset();
  release_core(session.core);
}

[[noreturn]] void quit_keeping_proxy(const MenuSession& session) {
  // Nothing is stopped or released here; the process ends with code 0 and the proxy keeps running.
  print_out(fmt::format("  代理继续运行，再次运行 {} 可管理\n再见！\n", session.program_name));
  exit_with_code(0);
}

void connect(MenuSession& session) {
  // A connect that was not made returns to the menu; only a made connection prints the hint and
  // exits with 0.
  if (!session.commands.connect(*session.core, session.data_dir, session.settings)) return;
  print_out(fmt::format("\n  再次运行 {} 可管理连接\n", session.program_name));
  exit_with_code(0);
}

// Settings without a panel come from a start (or an earlier try) while the
// settings addresses did not answer: they are asked again, so that a login
// does not wait for a restart once they answer.
void reload_settings_without_panel(MenuSession& session) {
  // Nothing is reloaded when the settings already name a panel, or when no settings addresses are
  // configured to ask.
  if (!session.settings.primary_api_url.empty() || !settings_addresses_configured()) return;
  log::info(kTarget, "[认证] 配置中无面板地址，重新拉取配置");
  session.settings = session.commands.load_settings(*session.core, session.data_dir);
}

// False when the user quit.
bool run_action(MenuSession& session, MenuAction action) {
  QueltCore& core = *session.core;
  const MenuCommands& commands = session.commands;
  switch (action) {
    case MenuAction::Login:
      // The settings are refreshed before the login, so the login can use a panel address once the
      // addresses answer.
      reload_settings_without_panel(session);
      commands.login(core, session.data_dir, session.settings);
      break;
    case MenuAction::Connect:
      connect(session);
      break;
    case MenuAction::StopEngine:
      stop_background_engine_from_menu(*session.engine_stop, session.data_dir, session.stop);
      break;
    case MenuAction::Nodes:
      commands.nodes(session.data_dir);
      break;
    case MenuAction::Test:
      commands.test(core, session.data_dir, session.settings);
      break;
    case MenuAction::Refresh:
      commands.refresh(core, session.data_dir, session.settings);
      break;
    case MenuAction::Logout:
      commands.logout(core, session.data_dir);
      break;
    case MenuAction::Update:
      version_notice(cli_download_url(session.settings), session.update);
      break;
    case MenuAction::Quit:
      // This is the only action that returns false, which makes run_menu_loop return normally.
      quit(session);
      return false;
    case MenuAction::Disconnect:
      disconnect_from_menu(*session.engine_stop, session.data_dir, session.stop);
      break;
    case MenuAction::SelectNode:
      pick_node_menu(core, session.data_dir, commands.node_unsupported);
      break;
    case MenuAction::SwitchMode:
      switch_mode_menu(core);
      break;
    case MenuAction::Status:
      show_status(core, session.data_dir, session.program_name);
      break;
    case MenuAction::QuitKeepProxy:
      // quit_keeping_proxy is noreturn, so this case never reaches the return true below.
      quit_keeping_proxy(session);
  }
  return true;
}

}  // namespace

MenuCommands MenuCommands::defaults() {
  return MenuCommands{
      .connect = [](QueltCore& core, const std::string& data_dir,
                    const AppSettings& settings) { return cmd_connect(core, data_dir, settings); },
      .nodes = &cmd_nodes,
      .login = [](QueltCore& core, const std::string& data_dir,
                  const AppSettings& settings) { cmd_login(core, data_dir, settings); },
      .test = [](QueltCore& core, const std::string& data_dir,
                 const AppSettings& settings) { cmd_test(core, data_dir, settings); },
      .refresh = [](QueltCore& core, const std::string& data_dir,
                    const AppSettings& settings) { cmd_refresh(core, data_dir, settings); },
      .logout = [](QueltCore& core, const std::string& data_dir) { cmd_logout(core, data_dir); },
      .node_unsupported =
          [](node::EngineType engine, const json::Value& node) {
            // The check is inverted, because the picker marks the nodes the engine cannot run.
            return !node_json_supported_by_engine(engine, node);
          },
      .load_settings =
          [](QueltCore& core, const std::string& data_dir) {
            // The settings are bootstrapped into the core first, and the panel identity check then
            // runs against them together with the config URLs taken from the environment.
            AppSettings settings = bootstrap_app_settings(core, data_dir);
            check_panel_identity(core, data_dir, settings, app_config_urls_from_environment());
            return settings;
          },
  };
}

void run_menu_loop(MenuSession& session) {
  while (true) {
    // A Ctrl+C during the last action has begun the process's ending (a
    // prompt's Ctrl+C holds in the prompt itself): no menu on the way out.
    hold_if_interrupted();
    const MenuView view = menu_view(read_facts(session));
    print_out(menu_heading(view));
    std::vector<std::string> labels;
    for (const MenuItem& item : view.items) labels.push_back(item.label);
    std::fflush(stdout);  // the list is drawn on standard error, below the heading
    const auto chosen = menu_select(labels, session.program_name);
    // A cancel draws the menu again, with facts read afresh on the next pass.
    if (!chosen) continue;
    // labels were built from view.items in the same order, so the chosen index points into that
    // list.
    if (!run_action(session, view.items[*chosen].action)) return;
    // A blank line separates the action's output from the next heading.
    print_out("\n");
  }
}

}  // namespace quelt::cli
