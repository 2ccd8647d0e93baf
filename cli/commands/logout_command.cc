/*
 * Logs out in a fixed order: stops the engine, clears the stored account and connection record,
 * removes the proxy marker, empties the core's account scope, and only then reports the save. Each
 * step runs even when an earlier one failed, so a surviving engine or an unwritable store never
 * keeps the core's account data.
 */
#include "cli/commands/logout_command.h"

#include <fmt/format.h>

#include "cli/cli_config.h"
#include "cli/shell/proxy_hints.h"
#include "cli/shell/proxy_marker.h"
#include "cli/terminal/console_output.h"
#include "core/engine_entries.h"
#include "core/session/logout.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";

// The core's stop is only a first attempt (a root TUN engine is beyond
// it); the process check decides.
void stop_engine_for_logout(QueltCore& core, const std::string& data_dir,
                            const EngineStopOptions& options) {
  log::info(kTarget, "[认证] 正在停止引擎");
  print_out("  断开代理...\n");
  if (auto stopped = engine_stop_entry(core); !stopped) {
    log::warn(kTarget, fmt::format("[认证] engine_stop 报错（以 kill 验证为准）: {}",
                                   to_string(stopped.error())));
  }
  log::info(kTarget, "[认证] kill 引擎进程");
  // This result, not the core's stop, decides what is printed: an error gives the manual kill
  // command, Unverified gives a line that does not claim the end, anything else gives success.
  const auto gone = stop_background_engine(data_dir, options);
  if (!gone) {
    log::error(kTarget, "[认证] 引擎进程未能停止，登出继续");
    print_err(fmt::format("  ⚠️  引擎进程仍在运行，请手动执行: {}\n",
                          gone.error().manual_kill_command));
  } else if (*gone == EngineStopped::Unverified) {
    print_engine_stop_unverified(data_dir);
  } else {
    print_out("  ✅ 已断开\n");
  }
}

}  // namespace

void cmd_logout(QueltCore& core, const std::string& data_dir, const EngineStopOptions& options) {
  log::info(kTarget, "[认证] 退出登录开始");
  print_out("\n  退出登录\n");
  stop_engine_for_logout(core, data_dir, options);

  log::info(kTarget, "[认证] 清除所有本地会话和节点数据");
  CliConfig config = CliConfig::load(data_dir);
  forget_account(config);
  config.connected = false;
  const auto saved = config.save(data_dir);
  remove_proxy_marker(data_dir);

  // The core is cleared whether or not the store was saved; the returned count is only logged.
  const std::uint32_t removed = panel_logout(core);
  log::info(kTarget, fmt::format("[认证] core 账号作用域已清空（删除缓存文件 {} 份）", removed));
  if (saved) {
    log::info(kTarget, "[认证] 退出登录完成: 数据已清除");
    print_out("  ✅ 已退出登录\n\n");
  } else {
    // The stored login is what the next menu goes by: it would still show
    // the account.
    log::error(kTarget, fmt::format("[认证] 退出登录未能清除本地会话: {}", saved.error().text()));
    print_err(
        fmt::format("  ❌ 登录信息清除失败，下次启动仍是登录状态: {}\n\n", saved.error().text()));
  }
  if (auto warning = stale_proxy_env_warning()) print_out(*warning);
}

}  // namespace quelt::cli
