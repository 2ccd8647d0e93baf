/*
 * Both subcommands start the core with init_core and hand it back with release_core. The update
 * reads its download URL from the settings of the started core. The uninstall starts the core only
 * inside its engine-stop step, and uses the data directory that the uninstall settings name.
 */
#include "cli/core_subcommands.h"

#include "cli/commands/uninstall.h"
#include "cli/commands/update_command.h"
#include "cli/commands/update_notice.h"
#include "cli/core_seams.h"
#include "cli/core_start.h"
#include "cli/engine/launch_paths.h"
#include "cli/terminal/console_output.h"
#include "core/engine_entries.h"
#include "platform/own_program.h"

namespace quelt::cli {

int run_update_subcommand(const std::string& program_name, const std::string& data_dir) {
  auto core = init_core(data_dir);
  if (!core) {
    print_err("  ❌ 初始化失败\n");
    return 0;
  }
  // The settings are read through the handle init_core returned, so release_core must wait until
  // the update call has returned.
  const AppSettings settings = bootstrap_app_settings(**core, data_dir);
  update_from_download_url(cli_download_url(settings),
                           SelfUpdateSettings{.program_name = program_name,
                                              .data_dir = data_dir,
                                              .signature = core_update_signature_check()});
  release_core(*core);
  return 0;
}

int run_uninstall_subcommand() {
  UninstallSettings settings =
      UninstallSettings::of_program(process::own_program_file(), home_from_environment());
  // A core that cannot start has no engine of its own to stop; the process
  // stop that follows still runs.
  settings.stop_core_engine = [data_dir = settings.data_dir.string()] {
    auto core = init_core(data_dir);
    if (!core) return;
    static_cast<void>(engine_stop_entry(**core));
    release_core(*core);
  };
  return cmd_uninstall(settings) ? 0 : 1;
}

}  // namespace quelt::cli
