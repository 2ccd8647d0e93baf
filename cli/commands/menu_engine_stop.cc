#include "cli/commands/menu_engine_stop.h"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>

#include "cli/cli_config.h"
#include "cli/shell/proxy_hints.h"
#include "cli/shell/proxy_marker.h"
#include "cli/terminal/console_output.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli";

// The core's stop is only a first attempt: a root TUN engine is beyond it,
// so its error is logged and the process check decides.
void core_stop_first(CoreEngineStop& core) {
  if (auto stopped = core.stop_engine(); !stopped) {
    log::warn(kTarget, fmt::format("[引擎] engine_stop 报错（以 kill 验证为准）: {}",
                                   to_string(stopped.error())));
  }
}

void warn_stale_proxy_env() {
  if (auto warning = stale_proxy_env_warning()) print_out(*warning);
}

// After the engine is gone: a store still recording the connection would
// make the next start take any engine it finds (a standby one) for this
// connection and leave it running at exit, so the success line waits for
// the save. The engine's end is said either way, plainly when the record
// stayed; an end that could not be verified is not claimed.
void announce_stopped(const std::string& data_dir, std::string_view done, EngineStopped stopped,
                      const std::expected<void, FileFailure>& connection_cleared) {
  if (stopped == EngineStopped::Unverified) {
    print_engine_stop_unverified(data_dir);
  } else {
    print_out(fmt::format("  {}{}\n", connection_cleared ? "✅ " : "", done));
  }
  if (connection_cleared) return;
  const std::string failure = connection_cleared.error().text();
  log::error(kTarget, fmt::format("[引擎] 连接记录清除失败: {}", failure));
  print_err(fmt::format("  ❌ 连接记录清除失败，下次启动仍记为已连接: {}\n", failure));
}

}  // namespace

void disconnect_from_menu(CoreEngineStop& core, const std::string& data_dir,
                          const EngineStopOptions& options) {
  log::info(kTarget, "[引擎] 断开连接开始");
  print_out("\n  正在断开...\n");
  log::info(kTarget, "[引擎] 正在停止引擎");
  core_stop_first(core);
  log::info(kTarget, "[引擎] kill 引擎进程");
  const auto stopped = stop_background_engine(data_dir, options);
  if (!stopped) {
    log::error(kTarget, "[引擎] 断开失败: 引擎进程仍在运行");
    print_err(
        fmt::format("  ❌ 断开失败：引擎进程仍在运行（TUN 模式的 root 进程需要 sudo 权限）\n"
                    "     请手动执行: {}\n",
                    stopped.error().manual_kill_command));
    return;
  }
  CliConfig config = CliConfig::load(data_dir);
  config.connected = false;
  const auto saved = config.save(data_dir);
  remove_proxy_marker(data_dir);
  if (saved) log::info(kTarget, "[引擎] 断开连接完成: 配置已保存");
  announce_stopped(data_dir, "已断开", *stopped, saved);
  warn_stale_proxy_env();
}

void stop_background_engine_from_menu(CoreEngineStop& core, const std::string& data_dir,
                                      const EngineStopOptions& options) {
  log::info(kTarget, "[引擎] 手动停止后台引擎");
  print_out("\n  正在停止后台引擎...\n");
  core_stop_first(core);
  const auto stopped = stop_background_engine(data_dir, options);
  if (!stopped) {
    log::error(kTarget,
               fmt::format("[引擎] 后台引擎未能停止: {}", stopped.error().manual_kill_command));
    print_err(
        fmt::format("  ❌ 引擎进程仍在运行（TUN 模式的 root 进程需要 sudo 权限）\n"
                    "     请手动执行: {}\n",
                    stopped.error().manual_kill_command));
    return;
  }
  CliConfig config = CliConfig::load(data_dir);
  std::expected<void, FileFailure> saved;
  if (config.connected) {
    config.connected = false;
    saved = config.save(data_dir);
  }
  remove_proxy_marker(data_dir);
  log::info(kTarget, "[引擎] 后台引擎已停止");
  announce_stopped(data_dir, "后台引擎已停止", *stopped, saved);
  warn_stale_proxy_env();
}

}  // namespace quelt::cli
