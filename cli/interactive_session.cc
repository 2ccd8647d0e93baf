/*
 * Runs the interactive front end's start-up and then hands over to the menu loop.
 * run_interactive_session prints the banner and starts the core through start_core_or_exit, which
 * ends the process on failure. It then registers the Ctrl+C handler with an engine-stop wrapper
 * around that core handle. The settings, login summary and update notice follow. Finally a
 * MenuSession is built that carries the core and a second engine-stop wrapper, and run_menu_loop
 * takes over.
 */
#include "cli/interactive_session.h"

#include <fmt/format.h>

#include "cli/cli_config.h"
#include "cli/commands/login_summary.h"
#include "cli/commands/update_notice.h"
#include "cli/core_seams.h"
#include "cli/core_start.h"
#include "cli/ctrl_c_handler.h"
#include "cli/exit_handling.h"
#include "cli/failure_lines.h"
#include "cli/shell/proxy_marker.h"
#include "cli/terminal/banner.h"
#include "cli/terminal/console_output.h"
#include "log/log_header.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli";

// Never returns without a core: a failed init prints the core error under "初始化失败" and exits with
// code 1, so the caller uses the handle unconditionally.
CoreHandle start_core_or_exit(const std::string& data_dir) {
  auto core = init_core(data_dir);
  if (!core) {
    print_err(core_failure_text("❌ ", "初始化失败", core.error()));
    exit_with_code(1);
  }
  return std::move(*core);
}

// A failed registration only logs a warning and the session goes on; Ctrl+C then runs without this
// engine clean-up.
void register_ctrl_c(const std::string& data_dir, const CoreHandle& core) {
  auto registered = register_ctrl_c_handler(
      CtrlCSettings{.data_dir = data_dir, .core = std::make_shared<HeldCoreEngineStop>(core)});
  if (!registered) {
    log::warn(kTarget, fmt::format("[退出] Ctrl+C 处理器注册失败，孤儿引擎风险仍在: {}",
                                   registered.error()));
  }
}

}  // namespace

void run_interactive_session(const std::string& program_name, const std::string& data_dir,
                             MenuCommands commands) {
  // The core reports a directory it cannot use; nothing to add here.
  static_cast<void>(fs::create_private_dirs(data_dir));
  const std::string title = banner_title(program_name, kClientVersion);
  print_out(banner_text(title));
  // The banner title also becomes the log header's App entry, set before the core starts.
  set_pending_startup_extras({{"App", title}});

  CoreHandle core = start_core_or_exit(data_dir);
  register_ctrl_c(data_dir, core);
  // Only for its side effect: a marker whose port no longer has our listener goes.
  static_cast<void>(read_proxy_marker(data_dir));
  AppSettings settings = commands.load_settings(*core, data_dir);

  print_out(login_summary_text(CliConfig::load(data_dir)));
  const UpdateOffer offer = update_offer(settings, program_name);
  print_out(offer.notice);
  print_out("\n");

  MenuSession session{
      .program_name = program_name,
      .data_dir = data_dir,
      .core = core,
      .settings = std::move(settings),
      .update_label = offer.label,
      .engine_stop = std::make_shared<HeldCoreEngineStop>(core),
      .stop = {},
      .update = SelfUpdateSettings{.program_name = program_name,
                                   .data_dir = data_dir,
                                   .signature = core_update_signature_check()},
      .commands = std::move(commands),
  };
  // Released only after the session has been given the core and both engine-stop wrappers; from
  // here on the menu loop works through the session.
  release_core(core);
  run_menu_loop(session);
}

}  // namespace quelt::cli
