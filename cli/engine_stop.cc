/*
 * Stops the engine processes of a data directory in two stages, each checked afterwards. In the
 * first stage, processes matching the configured binary's pattern get pkill (SIGTERM, then
 * SIGKILL), and pgrep confirms the result after each signal. In the second stage, a TUN root
 * engine named by a live launch record is asked to quit through stop files, then signalled
 * directly when running as root or through sudo -n otherwise. Its record is removed once it is
 * gone. PIDs that survive are gathered into a manual kill command. The rollback and exit-cleanup
 * helpers first stop the engine in the core, then run this process-level stop.
 */
#include "cli/engine_stop.h"

#include <fmt/format.h>

#include <csignal>
#include <optional>

#include "cli/api_health.h"
#include "cli/cli_config.h"
#include "cli/console_output.h"
#include "cli/engine_process.h"
#include "cli/proxy_marker.h"
#include "engine/root_engine_record.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";
constexpr std::string_view kExitTarget = "quelt_cli";
// Checks are 100 ms apart: 20 pauses per signal give about 2 s, and the 3000 ms root wait gives up
// to 30 pauses.
constexpr std::chrono::milliseconds kCheckPause{100};
constexpr int kPausesPerSignal = 20;                        // 2 s after each pkill
constexpr std::chrono::milliseconds kRootHelperWait{3000};  // after the stop files
constexpr std::string_view kEngineKinds[] = {"mihomo", "sing-box", "xray"};
// sudo -n answers at once; this only bounds a hung one.
constexpr std::chrono::seconds kSudoLimit{10};

// CannotTell means pgrep itself gave no usable answer.
enum class WaitEnd { Gone, StillRunning, CannotTell };

// Checks at once, then after each of up to `pauses` pauses.
WaitEnd wait_for_exit(const EngineMatchPattern& pattern, int pauses,
                      const EngineStopOptions& options) {
  // With pauses = 20, this makes at most 21 checks and 20 sleeps. A Running answer on the last
  // check returns StillRunning without sleeping again.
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
    // A kind whose directory is missing gets no stop file. A failed write is not logged.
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

// The recorded root engine while it still runs; a record of an engine that
// is gone (or whose PID now names another process) is removed.
std::optional<engine::RootEngineLaunch> running_root_engine(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& binary) {
  const auto dir = root_engine_dir(data_dir);
  const auto launch = engine::read_root_launch_record(dir);
  if (!launch) return std::nullopt;
  // When the binary is unknown, an empty path is passed, and the match is left to
  // root_engine_running.
  if (engine::root_engine_running(*launch, binary.value_or(std::filesystem::path()))) {
    return launch;
  }
  // A stale record is removed here, so later calls do not keep testing a PID that may now belong
  // to someone else.
  engine::remove_root_launch_record(dir, *launch);
  return std::nullopt;
}

// The helper's watchdog ends the engine on the stop file; sudo sends SIGTERM
// to the recorded PID (root signals it itself). True when it is gone within
// kRootHelperWait.
bool stop_root_engine(const engine::RootEngineLaunch& launch, const std::filesystem::path& data_dir,
                      const std::optional<std::filesystem::path>& binary,
                      const EngineStopOptions& options) {
  // Stop files are written first, so the watchdog can end the engine without privileges. A signal
  // is sent only if the recorded launch still runs.
  write_stop_files(data_dir);
  const auto still_ours = [&] {
    return engine::root_engine_running(launch, binary.value_or(std::filesystem::path()));
  };
  // This check comes before any signal, so a launch that has already ended, or whose PID now names
  // another process, is never signalled.
  if (still_ours()) {
    if (process::effective_uid() == 0) {
      (void)process::signal_pid(launch.pid, SIGTERM);
    } else {
      (void)process::run({"sudo", "-n", "kill", "-TERM", std::to_string(launch.pid)},
                         {.stdin_mode = process::Stdio::null()}, kSudoLimit);
    }
  }
  // Checks run at 0, 100, …, 3000 ms, 31 checks in all. The record is removed only once the launch
  // is seen gone.
  for (auto waited = std::chrono::milliseconds(0);; waited += kCheckPause) {
    if (!still_ours()) {
      engine::remove_root_launch_record(root_engine_dir(data_dir), launch);
      return true;
    }
    if (waited >= kRootHelperWait) return false;
    options.sleep(kCheckPause);
  }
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
  const auto binary = configured_engine_binary(data_dir, search);
  std::vector<std::uint32_t> pids;
  // With no configured binary, only the root engine's PID can be listed.
  if (binary) pids = engine_process_ids(match_pattern_for(*binary));
  if (const auto root = running_root_engine(data_dir, binary)) {
    pids.push_back(static_cast<std::uint32_t>(root->pid));
  }
  return pids;
}

std::expected<void, EngineStopFailure> stop_background_engine(const std::filesystem::path& data_dir,
                                                              const EngineStopOptions& options) {
  const auto binary = configured_engine_binary(data_dir, options.search);
  std::vector<std::uint32_t> left;

  if (binary) {
    const auto pattern = match_pattern_for(*binary);
    // Only a definite NotRunning skips pkill. An Unknown answer still gets one SIGTERM, after
    // which wait_for_exit reports CannotTell and the -9 round is skipped.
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
      // The surviving ids are read before the root stage, so they feed the manual command together
      // with a root PID that failed to stop.
      left = engine_process_ids(pattern);
      log::error(kTarget, fmt::format("[引擎] kill 后引擎进程仍在（pattern={}），需要 root 权限",
                                      pattern.pattern));
    }
  }

  // The root engine is handled even when no binary was found or the pkill stage failed.
  if (const auto root = running_root_engine(data_dir, binary)) {
    if (!stop_root_engine(*root, data_dir, binary, options)) {
      log::error(kTarget, fmt::format("[引擎] TUN root 引擎 PID={} 未能停止", root->pid));
      left.push_back(static_cast<std::uint32_t>(root->pid));
    }
  }
  if (left.empty()) return {};
  return std::unexpected(EngineStopFailure{manual_kill_command(left)});
}

void rollback_engine_stop(CoreEngineStop& core, const std::filesystem::path& data_dir,
                          const EngineStopOptions& options) {
  // A failed core stop is only logged: whether the processes are gone is decided by the
  // process-level stop that follows.
  if (auto stopped = core.stop_engine(); !stopped) {
    log::warn(kTarget, fmt::format("[引擎] 回滚 engine_stop 失败（以 kill 验证为准）: {}",
                                   to_string(stopped.error())));
  }
  if (auto gone = stop_background_engine(data_dir, options); !gone) {
    print_err(fmt::format("  ⚠️  引擎进程未能停止，请手动执行: {}\n",
                          gone.error().manual_kill_command));
  }
  // The proxy marker is removed whether or not the processes stopped.
  remove_proxy_marker(data_dir);
}

void stop_cli_standby_at_exit(CoreEngineStop& core, const std::filesystem::path& data_dir,
                              const EngineStopOptions& options) {
  core.stop_standby_engine();
  const auto config = CliConfig::load(data_dir);
  // Cleanup is skipped when a connection is recorded, or when nothing answers on the stored
  // control port.
  if (config.connected || !api_health_check(config.api_port)) return;
  log::info(kExitTarget, "[退出] 清理 standby 引擎");
  static_cast<void>(core.stop_engine());
  // At exit a survivor is only logged, not printed, and the manual command appears only in the
  // log.
  if (auto gone = stop_background_engine(data_dir, options); !gone) {
    log::warn(kExitTarget,
              fmt::format("[退出] standby 引擎未能清理: {}", gone.error().manual_kill_command));
  }
}

}  // namespace quelt::cli
