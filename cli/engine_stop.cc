#include "cli/engine_stop.h"

#include <fmt/format.h>

#include "cli/api_health.h"
#include "cli/cli_config.h"
#include "cli/console_output.h"
#include "cli/engine_process.h"
#include "cli/proxy_marker.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";
constexpr std::string_view kExitTarget = "quelt_cli";
constexpr std::chrono::milliseconds kCheckPause{100};
constexpr int kPausesPerSignal = 20;                        // 2 s after each pkill
constexpr std::chrono::milliseconds kRootHelperWait{3000};  // after the stop files
constexpr std::string_view kEngineKinds[] = {"mihomo", "sing-box", "xray"};

enum class WaitEnd { Gone, StillRunning, CannotTell };

// Checks at once, then after each of up to `pauses` pauses.
WaitEnd wait_for_exit(const EngineMatchPattern& pattern, int pauses,
                      const EngineStopOptions& options) {
  for (int i = 0;; ++i) {
    switch (engine_process_running(pattern)) {
      case ProcessCheck::NotRunning:
        return WaitEnd::Gone;
      case ProcessCheck::Unknown:
        return WaitEnd::CannotTell;
      case ProcessCheck::Running:
        break;
    }
    if (i == pauses) return WaitEnd::StillRunning;
    options.sleep(kCheckPause);
  }
}

bool directory_exists(const std::filesystem::path& path) {
  auto status = fs::path_status(path, fs::FollowSymlinks::Yes);
  return status && status->type == fs::DirEntry::Type::Directory;
}

void write_stop_files(const std::filesystem::path& data_dir) {
  for (const auto& file : engine_stop_files(data_dir)) {
    if (!directory_exists(file.parent_path())) continue;
    if (fs::write_file_atomic(file, "stop")) {
      log::info(kTarget,
                fmt::format("[引擎] 已写 stop 文件交给 root 看门狗自杀: {}", file.string()));
    }
  }
}

std::expected<void, EngineStopFailure> judge_last_check(const EngineMatchPattern& pattern) {
  if (engine_process_running(pattern) == ProcessCheck::Unknown) {
    log::warn(kTarget, "[引擎] pgrep 不可用，无法验证引擎进程是否已退出");
    return {};
  }
  log::error(kTarget, fmt::format("[引擎] kill 后引擎进程仍在（pattern={}），需要 root 权限",
                                  pattern.pattern));
  return std::unexpected(EngineStopFailure{manual_kill_command(pattern)});
}

}  // namespace

std::vector<std::filesystem::path> engine_stop_files(const std::filesystem::path& data_dir) {
  std::string root = data_dir.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<std::filesystem::path> files;
  for (auto kind : kEngineKinds) files.push_back(fmt::format("{}/{}/{}.stop", root, kind, kind));
  return files;
}

std::expected<void, EngineStopFailure> stop_background_engine(const std::filesystem::path& data_dir,
                                                              const EngineStopOptions& options) {
  const auto pattern = engine_match_pattern(data_dir, options.search);
  if (engine_process_running(pattern) == ProcessCheck::NotRunning) return {};

  for (auto signal : {KillSignal::Terminate, KillSignal::Kill}) {
    pkill_engine(pattern, signal);
    const auto end = wait_for_exit(pattern, kPausesPerSignal, options);
    if (end == WaitEnd::Gone) return {};
    if (end == WaitEnd::CannotTell) break;  // no point in -9: straight to the stop files
  }

  write_stop_files(data_dir);
  for (auto waited = std::chrono::milliseconds(0);; waited += kCheckPause) {
    const auto check = engine_process_running(pattern);
    if (check == ProcessCheck::NotRunning) return {};
    if (check == ProcessCheck::Unknown || waited >= kRootHelperWait) break;
    options.sleep(kCheckPause);
  }
  return judge_last_check(pattern);
}

void rollback_engine_stop(CoreEngineStop& core, const std::filesystem::path& data_dir,
                          const EngineStopOptions& options) {
  if (auto stopped = core.stop_engine(); !stopped) {
    log::warn(kTarget, fmt::format("[引擎] 回滚 engine_stop 失败（以 kill 验证为准）: {}",
                                   to_string(stopped.error())));
  }
  if (auto gone = stop_background_engine(data_dir, options); !gone) {
    print_err(fmt::format("  ⚠️  引擎进程未能停止，请手动执行: {}\n",
                          gone.error().manual_kill_command));
  }
  remove_proxy_marker(data_dir);
}

void stop_cli_standby_at_exit(CoreEngineStop& core, const std::filesystem::path& data_dir,
                              const EngineStopOptions& options) {
  core.stop_standby_engine();
  const auto config = CliConfig::load(data_dir);
  if (config.connected || !api_health_check(config.api_port)) return;
  log::info(kExitTarget, "[退出] 清理 standby 引擎");
  static_cast<void>(core.stop_engine());
  if (auto gone = stop_background_engine(data_dir, options); !gone) {
    log::warn(kExitTarget,
              fmt::format("[退出] standby 引擎未能清理: {}", gone.error().manual_kill_command));
  }
}

}  // namespace quelt::cli
