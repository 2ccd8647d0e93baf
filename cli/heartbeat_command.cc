#include "cli/heartbeat_command.h"

#include "cli/cli_config.h"
#include "cli/console_output.h"
#include "cli/core_start.h"
#include "cli/failure_lines.h"
#include "cli/not_available.h"
#include "platform/fs.h"

namespace quelt::cli {

int cmd_heartbeat(const std::string& data_dir) {
  // The core reports a directory it cannot use.
  static_cast<void>(fs::create_private_dirs(data_dir));
  auto core = init_core(data_dir);
  if (!core) {
    print_err(core_failure_text("  ❌ ", "初始化失败", core.error()));
    return 1;
  }
  const CliConfig config = CliConfig::load(data_dir);
  if (!config.session_json) {
    print_err("  ❌ 未登录，请先运行 quelt-cli 完成登录\n");
    release_core(*core);
    return 1;
  }
  // TODO(device guard): refresh the account data (dropping a session the
  // panel refuses), start the heartbeat from the built-in application
  // configuration, wait for its verdict and report it, once the core runs
  // the device guard.
  print_not_available("heartbeat");
  release_core(*core);
  return 1;
}

}  // namespace quelt::cli
