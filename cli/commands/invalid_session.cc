#include "cli/commands/invalid_session.h"

#include <fmt/format.h>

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
  const auto saved = config.save(data_dir);
  print_err("  登录已失效，请重新登录\n");
  if (saved) return;
  // The next menu goes by the stored session: it would still show the login.
  log::error(kTarget, fmt::format("[鉴权] 本地 session 清除失败: {}", saved.error().text()));
  print_err(fmt::format("  ❌ 登录信息清除失败，下次启动仍是登录状态: {}\n", saved.error().text()));
}

}  // namespace quelt::cli
