#include "cli/cli_main.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/commands/heartbeat_command.h"
#include "cli/core_start.h"
#include "cli/core_subcommands.h"
#include "cli/engine/launch_paths.h"
#include "cli/exit_handling.h"
#include "cli/interactive_session.h"
#include "cli/menu_loop.h"
#include "cli/shell/shell_init.h"
#include "cli/terminal/console_output.h"
#include "core/cli_support.h"
#include "log/telemetry.h"
#include "platform/json.h"

namespace quelt::cli {
namespace {

// What every command gets from the start-up.
struct Launch {
  std::string program_name;
  std::string data_dir;
};

struct Subcommand {
  std::string_view name;
  int (*run)(const Launch&);  // the exit code
};

constexpr std::string_view kUnproxyLine =
    "unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY\n";

int run_unproxy(const Launch&) {
  print_out(kUnproxyLine);
  return 0;
}

int run_shell_init(const Launch& launch) {
  const auto wrapper = shell_wrapper_text(launch.program_name);
  if (!wrapper) {
    print_err(kUnsafeProgramNameLine);
    return 1;
  }
  print_out(*wrapper);
  return 0;
}

int run_update(const Launch& launch) {
  return run_update_subcommand(launch.program_name, launch.data_dir);
}

// Named after the program's own file, not after the name it was started by.
int run_uninstall(const Launch&) { return run_uninstall_subcommand(); }

int run_heartbeat(const Launch& launch) { return cmd_heartbeat(launch.data_dir); }

// Matched against the whole first argument, case-sensitive; any other word
// (or none) starts the interactive session. `proxy-port` never gets here.
constexpr std::array<Subcommand, 5> kSubcommands{{
    {"update", run_update},
    {"uninstall", run_uninstall},
    {"heartbeat", run_heartbeat},
    {"unproxy", run_unproxy},
    {"shell-init", run_shell_init},
}};

void start_telemetry() {
  init_telemetry(telemetry_dsn_from_environment(),
                 TelemetryInit{
                     .app_id = kClientId,
                     .display_name = "Brenmor Net",
                     .version = "0.1.0",
                     .brand = "linux",
                     .engine = "mihomo",
                     .platform = "cli",
                     .environment = "production",
                     .config_url = app_config_urls_from_environment(),
                 });
  const char* test = std::getenv("QUELT_TELEMETRY_TEST");
  if (test != nullptr && json::is_utf8(test)) {
    send_telemetry_test_event(fmt::format("quelt-cli startup test pid={}", ::getpid()));
  }
}

Launch launch_of(const char* argv0) {
  char name[kPathCapacity];
  program_name_of(argv0, name);
  char data_dir[kPathCapacity];
  data_dir_of(home_from_environment(), argv0, data_dir);  // empty only past any usable length
  return Launch{name, data_dir};
}

}  // namespace

int run_program(int argc, char** argv) {
  const Launch launch = launch_of(argc > 0 ? argv[0] : nullptr);
  set_panel_ui_locale("zh");
  start_telemetry();
  if (argc > 1) {
    const std::string_view word = argv[1];
    for (const Subcommand& subcommand : kSubcommands) {
      if (word == subcommand.name) exit_with_code(subcommand.run(launch));
    }
  }
  run_interactive_session(launch.program_name, launch.data_dir, MenuCommands::defaults());
  // Through the one exit path rather than back through main: the core's
  // threads and the Ctrl+C thread must not meet static destructors.
  exit_with_code(0);
}

}  // namespace quelt::cli
