#include "cli/engine/engine_stop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>
#include <optional>

#include "cli/cli_config.h"
#include "cli/engine/api_health.h"
#include "cli/engine/engine_process.h"
#include "cli/shell/proxy_marker.h"
#include "cli/terminal/console_output.h"
#include "engine/engine_launch_record.h"
#include "engine/root_engine_record.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";
constexpr std::string_view kExitTarget = "quelt_cli";
constexpr std::chrono::milliseconds kCheckPause{100};
constexpr int kPausesPerSignal = 20;                        // 2 s after each pkill
constexpr std::chrono::milliseconds kRootHelperWait{3000};  // after the stop files
constexpr std::string_view kEngineKinds[] = {"mihomo", "sing-box", "xray"};
// sudo -n answers at once; this only bounds a hung one.
constexpr std::chrono::seconds kSudoLimit{10};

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

std::filesystem::path root_engine_dir(const std::filesystem::path& data_dir) {
  return data_dir / kEngineName;
}

// The engines our launch records name, each only while the record is ours
// and its process still the engine it recorded, running `binary` when the
// search found one; stale records are removed on the way. Nothing else is
// ever signalled by PID.
struct RecordedEngines {
  std::optional<engine::EngineLaunchRecord> engine;
  std::optional<engine::RootEngineLaunch> root;
};

RecordedEngines recorded_engines(const std::filesystem::path& data_dir,
                                 const std::optional<std::filesystem::path>& binary,
                                 std::uint32_t invoking_uid) {
  const auto dir = root_engine_dir(data_dir);
  const auto owners = engine::record_owners_for(invoking_uid);
  const std::filesystem::path wanted = binary.value_or(std::filesystem::path());
  return {.engine = engine::live_engine_launch(dir, owners, wanted),
          .root = engine::live_root_launch(dir, owners, wanted)};
}

// The helper's watchdog ends the engine on the stop file; sudo sends SIGTERM
// to the recorded PID (root signals it itself). True when it is gone within
// kRootHelperWait.
bool stop_root_engine(const engine::RootEngineLaunch& launch, const std::filesystem::path& data_dir,
                      const std::optional<std::filesystem::path>& binary,
                      const EngineStopOptions& options) {
  write_stop_files(data_dir);
  const auto still_ours = [&] {
    return engine::root_engine_running(launch, binary.value_or(std::filesystem::path()));
  };
  if (still_ours()) {
    if (process::effective_uid() == 0) {
      (void)process::signal_pid(launch.pid, SIGTERM);
    } else {
      (void)process::run({"sudo", "-n", "kill", "-TERM", std::to_string(launch.pid)},
                         {.stdin_mode = process::Stdio::null()}, kSudoLimit);
    }
  }
  for (auto waited = std::chrono::milliseconds(0);; waited += kCheckPause) {
    if (!still_ours()) {
      engine::remove_root_launch_record(root_engine_dir(data_dir), launch);
      return true;
    }
    if (waited >= kRootHelperWait) return false;
    options.sleep(kCheckPause);
  }
}

// The engine of the launch record, by its PID while that PID is still the
// recorded process: SIGTERM, up to 2 s, then SIGKILL and up to 2 s more.
// True when it is gone (the record goes with it).
bool stop_recorded_engine(const engine::EngineLaunchRecord& launch,
                          const std::filesystem::path& data_dir, const EngineStopOptions& options) {
  const auto still_running = [&] { return engine::root_engine_running(launch.process); };
  for (int signal : {SIGTERM, SIGKILL}) {
    if (!still_running()) break;
    log::info(kTarget, fmt::format("[引擎] 停止记录的引擎 PID={} (API端口{})", launch.process.pid,
                                   launch.api_port));
    (void)process::signal_pid(launch.process.pid, signal);
    for (int i = 0; i < kPausesPerSignal && still_running(); ++i) options.sleep(kCheckPause);
  }
  if (still_running()) return false;
  engine::remove_engine_launch_record(root_engine_dir(data_dir), launch);
  return true;
}

// Run as root without sudo, no process is signalled by pattern: root's
// processes of the binary that no record of ours names may be a system
// service or another account's TUN engine. They are left alone, and named
// in the log once the recorded engines are gone.
void log_root_processes_left_alone(const std::filesystem::path& binary) {
  const std::vector<std::uint32_t> pids = engine_process_ids(match_pattern_for(binary, 0));
  if (pids.empty()) return;
  log::info(kTarget, fmt::format("[引擎] 以 root 运行: {} 的 root 进程 PID={} 无本程序的启动记录"
                                 "（可能是系统服务或其他账户的引擎），未发送信号",
                                 binary.string(), fmt::join(pids, ",")));
}

}  // namespace

std::vector<std::filesystem::path> engine_stop_files(const std::filesystem::path& data_dir) {
  std::string root = data_dir.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<std::filesystem::path> files;
  for (auto kind : kEngineKinds) files.push_back(fmt::format("{}/{}/{}.stop", root, kind, kind));
  return files;
}

std::vector<std::uint32_t> leftover_engine_pids(const std::filesystem::path& data_dir,
                                                const EngineBinarySearch& search) {
  const auto binary = configured_engine_binary(data_dir, search, StoredBinary::AsRecorded);
  const RecordedEngines recorded = recorded_engines(data_dir, binary, engine::invoking_uid());
  std::vector<std::uint32_t> pids;
  if (binary) pids = engine_process_ids(match_pattern_for(*binary));
  if (recorded.engine) {
    const auto pid = static_cast<std::uint32_t>(recorded.engine->process.pid);
    if (std::ranges::find(pids, pid) == pids.end()) pids.push_back(pid);
  }
  if (const auto& root = recorded.root) {
    pids.push_back(static_cast<std::uint32_t>(root->pid));
  }
  return pids;
}

std::expected<void, EngineStopFailure> stop_background_engine(const std::filesystem::path& data_dir,
                                                              const EngineStopOptions& options) {
  const auto binary = configured_engine_binary(data_dir, options.search, StoredBinary::AsRecorded);
  const RecordedEngines recorded = recorded_engines(data_dir, binary, options.invoking_uid);
  std::vector<std::uint32_t> left;

  if (const auto& launch = recorded.engine) {
    if (!stop_recorded_engine(*launch, data_dir, options)) {
      left.push_back(static_cast<std::uint32_t>(launch->process.pid));
    }
  }

  const auto pattern_uid = engine::pattern_match_uid(options.invoking_uid);
  if (binary && pattern_uid) {
    const auto pattern = match_pattern_for(*binary, pattern_uid);
    auto end = engine_process_running(pattern) == ProcessCheck::NotRunning ? WaitEnd::Gone
                                                                           : WaitEnd::StillRunning;
    for (auto signal : {KillSignal::Terminate, KillSignal::Kill}) {
      if (end != WaitEnd::StillRunning) break;  // gone, or no pgrep to tell: no point in -9
      pkill_engine(pattern, signal);
      end = wait_for_exit(pattern, kPausesPerSignal, options);
    }
    if (end == WaitEnd::CannotTell) {
      log::warn(kTarget, "[引擎] pgrep 不可用，无法验证引擎进程是否已退出");
    } else if (end == WaitEnd::StillRunning) {
      left = engine_process_ids(pattern);
      log::error(kTarget, fmt::format("[引擎] kill 后引擎进程仍在（pattern={}），需要 root 权限",
                                      pattern.pattern));
    }
  }

  if (const auto& root = recorded.root) {
    if (!stop_root_engine(*root, data_dir, binary, options)) {
      log::error(kTarget, fmt::format("[引擎] TUN root 引擎 PID={} 未能停止", root->pid));
      left.push_back(static_cast<std::uint32_t>(root->pid));
    }
  }
  if (binary && !pattern_uid) log_root_processes_left_alone(*binary);
  if (left.empty()) return {};
  return std::unexpected(EngineStopFailure{manual_kill_command(left)});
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
  if (config.connected) return;
  // The engine's own record names the ports it really took; an engine that
  // runs but no longer answers is ended all the same.
  const bool recorded = engine::live_engine_launch(root_engine_dir(data_dir),
                                                   engine::record_owners_for(options.invoking_uid))
                            .has_value();
  if (!recorded && !live_engine_api_port(data_dir, config.api_port)) return;
  log::info(kExitTarget, "[退出] 清理 standby 引擎");
  static_cast<void>(core.stop_engine());
  if (auto gone = stop_background_engine(data_dir, options); !gone) {
    log::warn(kExitTarget,
              fmt::format("[退出] standby 引擎未能清理: {}", gone.error().manual_kill_command));
  }
}

}  // namespace quelt::cli
