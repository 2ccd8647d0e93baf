#include "cli/commands/invalid_session.h"

#include "cli/cli_config.h"
#include "cli/terminal/console_output.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

}  // namespace

void handle_invalid_session(const std::string& data_dir, std::string_view error_code) {
  if (error_code != "panel_auth_invalid") return;
  log::warn(kTarget, "[鉴权] 面板判定登录已失效，清除本地 session");
  CliConfig config = CliConfig::load(data_dir);
  config.session_json.reset();
  static_cast<void>(config.save(data_dir));  // a failure is logged by the store
  print_err("  登录已失效，请重新登录\n");
}

}  // namespace quelt::cli
