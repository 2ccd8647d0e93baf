#include "cli/engine/engine_stop.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_config.h"
#include "cli/engine/api_health.h"
#include "cli/engine/engine_process.h"
#include "cli/shell/proxy_marker.h"
#include "cli/terminal/console_output.h"
#include "engine/engine_launch_record.h"
#include "engine/folder_engines.h"
#include "engine/root_engine_record.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kTarget = "quelt_cli::commands";
constexpr std::string_view kExitTarget = "quelt_cli";
constexpr std::chrono::milliseconds kCheckPause{100};
constexpr int kPausesPerSignal = 20;   // 2 s after each signal
constexpr int kRootHelperPauses = 30;  // 3 s after the stop files and sudo
constexpr std::string_view kEngineKinds[] = {"mihomo", "sing-box", "xray"};
constexpr std::string_view kEngineStopUnverifiedLine =
    "  ⚠️  无法验证引擎进程是否已退出\n";
// sudo -n answers at once; this only bounds a hung one.
constexpr std::chrono::seconds kSudoLimit{10};

using engine::LaunchedProcess;

std::filesystem::path engine_dir_of(const std::filesystem::path& data_dir) {
  return data_dir / kEngineName;
}

// The engines of this data directory as they run now: processes launched
// for its engine folder, as the invoking account or as root (a TUN engine,
// or any engine a run as root started). None when /proc cannot be listed.
std::optional<std::vector<LaunchedProcess>> our_engine_processes(
    const std::filesystem::path& data_dir, const EngineStopOptions& options) {
  return options.find_folder_engines(engine_dir_of(data_dir), options.invoking_uid);
}

// `process` as it must still run: its start time, account and folder.
engine::LaunchProcess as_found(const LaunchedProcess& process,
                               const std::filesystem::path& engine_dir) {
  return {.pid = process.launch.pid,
          .start_ticks = process.launch.start_ticks,
          .owner = process.uid,
          .engine_dir = engine_dir.c_str()};
}

bool still_runs(const LaunchedProcess& process, const std::filesystem::path& engine_dir) {
  return engine::launch_process_runs(as_found(process, engine_dir));
}

// Checks at once and after each of up to `pauses` pauses until none of
// `processes` runs; the ones still running.
std::vector<LaunchedProcess> wait_until_gone(std::vector<LaunchedProcess> processes,
                                             const std::filesystem::path& engine_dir, int pauses,
                                             const EngineStopOptions& options) {
  for (int i = 0;; ++i) {
    std::erase_if(processes, [&](const LaunchedProcess& p) { return !still_runs(p, engine_dir); });
    if (processes.empty() || i == pauses) return processes;
    options.sleep(kCheckPause);
  }
}

std::vector<std::uint32_t> pids_of(const std::vector<LaunchedProcess>& processes) {
  std::vector<std::uint32_t> pids;
  for (const LaunchedProcess& p : processes) {
    pids.push_back(static_cast<std::uint32_t>(p.launch.pid));
  }
  return pids;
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

// Checks at once and as each of `processes` ends, up to 2 s; the ones
// still running. The wait wakes on the pidfds their signals went through
// (`pinned[i]` of processes[i]): a process that ends at once is not waited
// for a whole pause. Where one still running has none, it checks after
// each pause instead.
std::vector<LaunchedProcess> wait_until_ended(std::vector<LaunchedProcess> processes,
                                              std::vector<fs::UniqueFd> pinned,
                                              const std::filesystem::path& engine_dir,
                                              const EngineStopOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + kPausesPerSignal * kCheckPause;
  const auto drop_ended = [&] {
    for (std::size_t i = processes.size(); i-- > 0;) {
      if (still_runs(processes[i], engine_dir)) continue;
      processes.erase(processes.begin() + static_cast<std::ptrdiff_t>(i));
      pinned.erase(pinned.begin() + static_cast<std::ptrdiff_t>(i));
    }
  };
  drop_ended();
  if (!std::ranges::all_of(pinned, [](const fs::UniqueFd& pidfd) { return bool(pidfd); })) {
    return wait_until_gone(std::move(processes), engine_dir, kPausesPerSignal, options);
  }
  for (bool limit_passed = false; !processes.empty() && !limit_passed; drop_ended()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    limit_passed = !process::wait_for_any_end(pinned, std::max(left, std::chrono::milliseconds(0)));
  }
  return processes;
}

// Processes this run may signal itself: SIGTERM, up to 2 s, then SIGKILL
// and up to 2 s more. Each is signalled only while it is still the process
// found (its start time, account and folder), never a PID's next owner
// (options.send_signal judges it right before the signal).
void end_directly(std::vector<LaunchedProcess> processes, const std::filesystem::path& engine_dir,
                  const EngineStopOptions& options) {
  for (int signal : {SIGTERM, SIGKILL}) {
    if (processes.empty()) return;
    std::vector<fs::UniqueFd> pinned;
    for (const LaunchedProcess& p : processes) {
      pinned.push_back(options.send_signal(as_found(p, engine_dir), signal));
    }
    processes = wait_until_ended(std::move(processes), std::move(pinned), engine_dir, options);
  }
}

// Root's processes while this run is not root: the root helper's watchdog
// ends its engine on the stop file, and `sudo -n kill -TERM PID...` the
// rest where sudo needs no password; up to 3 s.
void end_through_root(std::vector<LaunchedProcess> processes,
                      const std::filesystem::path& engine_dir, const EngineStopOptions& options) {
  std::erase_if(processes, [&](const LaunchedProcess& p) { return !still_runs(p, engine_dir); });
  if (processes.empty()) return;
  std::vector<std::string> argv = {"sudo", "-n", "kill", "-TERM"};
  for (std::uint32_t pid : pids_of(processes)) argv.push_back(std::to_string(pid));
  (void)process::run(argv, {.stdin_mode = process::Stdio::null()}, kSudoLimit);
  (void)wait_until_gone(std::move(processes), engine_dir, kRootHelperPauses, options);
}

// A recorded engine whose process this run cannot read: no signal can be
// aimed at it, but its PID going tells that it ended (the root helper's
// watchdog ends its engine on the stop file). Checks at once and after
// each of up to 3 s of pauses; whether one is still there.
bool unseen_engine_remains(const std::filesystem::path& engine_dir,
                           const engine::RecordOwners& owners, const EngineStopOptions& options) {
  for (int i = 0;; ++i) {
    if (!engine::launch_record_cannot_tell(engine_dir, owners)) return false;
    if (i == kRootHelperPauses) return true;
    options.sleep(kCheckPause);
  }
}

// Run as root without sudo: root's processes of the binary that name no
// engine folder of this data directory may be a system service run from
// the same file or another account's TUN engine. They are left alone, and
// named in the log.
void log_root_processes_left_alone(const std::filesystem::path& binary,
                                   const std::vector<std::uint32_t>& ours) {
  std::vector<std::uint32_t> pids = engine_process_ids(match_pattern_for(binary, 0));
  std::erase_if(pids,
                [&](std::uint32_t pid) { return std::ranges::find(ours, pid) != ours.end(); });
  if (pids.empty()) return;
  log::warn(kTarget, fmt::format("[引擎] 以 root 运行: {} 的 root 进程 PID={} 无本程序的启动记录"
                                 "（可能是系统服务或其他账户的引擎），未发送信号",
                                 binary.string(), fmt::join(pids, ",")));
}

// The engines this program spawned that still run for `engine_dir`, each
// judged by itself: its start time, this program's account (a child runs
// as its parent's real user) and the folder it names.
std::vector<LaunchedProcess> spawned_engines_running(
    const std::vector<engine::RootEngineLaunch>& spawned, const std::filesystem::path& engine_dir) {
  std::vector<LaunchedProcess> running;
  for (const engine::RootEngineLaunch& launch : spawned) {
    const LaunchedProcess spawned_engine{.launch = launch, .uid = process::real_uid()};
    if (still_runs(spawned_engine, engine_dir)) running.push_back(spawned_engine);
  }
  return running;
}

// The engines this program spawned that still run for the data directory's
// engine folder, ended as a stop ends its own (SIGTERM, then SIGKILL). Each
// is known by its PID and start time, with no look through all processes:
// another menu's engine of the same home, or a PID's next owner, is never
// among them.
void end_spawned_engines(const std::vector<engine::RootEngineLaunch>& spawned,
                         const std::filesystem::path& data_dir, const EngineStopOptions& options) {
  std::vector<LaunchedProcess> running = spawned_engines_running(spawned, engine_dir_of(data_dir));
  if (running.empty()) return;
  log::info(kExitTarget,
            fmt::format("[退出] 结束本进程启动的引擎 PID={}", fmt::join(pids_of(running), ",")));
  end_directly(std::move(running), engine_dir_of(data_dir), options);
}

}  // namespace

std::vector<std::filesystem::path> engine_stop_files(const std::filesystem::path& data_dir) {
  std::string root = data_dir.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<std::filesystem::path> files;
  for (auto kind : kEngineKinds) files.push_back(fmt::format("{}/{}/{}.stop", root, kind, kind));
  return files;
}

std::string unverified_stop_step(const std::filesystem::path& data_dir) {
  const std::string pattern =
      fmt::format(" -d {}( |$)", escape_binary_path(engine_dir_of(data_dir).string()));
  std::string quoted = "'";
  for (const char c : pattern) {
    // A quote ends the quoted text, goes in escaped, and opens it again.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return fmt::format("     以 sudo 启动的引擎可能仍在运行，请手动执行: sudo pkill -U 0 -f {}\n",
                     quoted);
}

void print_engine_stop_unverified(const std::filesystem::path& data_dir) {
  print_err(kEngineStopUnverifiedLine);
  print_err(unverified_stop_step(data_dir));
}

std::vector<std::uint32_t> leftover_engine_pids(const std::filesystem::path& data_dir,
                                                const EngineStopOptions& options) {
  return pids_of(our_engine_processes(data_dir, options).value_or(std::vector<LaunchedProcess>{}));
}

std::vector<std::uint32_t> known_engine_pids(const engine::EngineSpawns& spawned,
                                             const std::filesystem::path& data_dir,
                                             const EngineStopOptions& options) {
  const std::filesystem::path engine_dir = engine_dir_of(data_dir);
  std::vector<std::uint32_t> pids = pids_of(spawned_engines_running(spawned.engines, engine_dir));
  const auto owners = engine::record_owners_for(options.invoking_uid);
  if (const auto recorded = engine::live_engine_launch(engine_dir, owners)) {
    pids.push_back(static_cast<std::uint32_t>(recorded->process.pid));
  }
  if (const auto root = engine::live_root_launch(engine_dir, owners)) {
    pids.push_back(static_cast<std::uint32_t>(root->pid));
  }
  std::ranges::sort(pids);
  const auto repeated = std::ranges::unique(pids);
  pids.erase(repeated.begin(), repeated.end());
  return pids;
}

std::expected<EngineStopped, EngineStopFailure> stop_background_engine(
    const std::filesystem::path& data_dir, const EngineStopOptions& options) {
  const std::filesystem::path engine_dir = engine_dir_of(data_dir);
  // The records are judged first, so that stale ones go; a live one names
  // the engine (and its ports) in the log.
  const auto owners = engine::record_owners_for(options.invoking_uid);
  const auto recorded = engine::live_engine_launch(engine_dir, owners);
  const auto recorded_root = engine::live_root_launch(engine_dir, owners);
  if (recorded) {
    log::info(kTarget, fmt::format("[引擎] 停止记录的引擎 PID={} (API端口{})",
                                   recorded->process.pid, recorded->api_port));
  }

  // Every process launched for the engine folder is ended, recorded or not:
  // a record may be gone while its engine runs on.
  const auto listed = our_engine_processes(data_dir, options);
  const std::vector<LaunchedProcess> found = listed.value_or(std::vector<LaunchedProcess>{});
  // An engine this run cannot see is never signalled, and may be root's.
  const bool unseen = !listed || engine::launch_record_cannot_tell(engine_dir, owners);
  const std::uint32_t self = options.effective_uid;
  std::vector<LaunchedProcess> direct;
  std::vector<LaunchedProcess> through_root;
  for (const LaunchedProcess& p : found) {
    (self == 0 || p.uid == self ? direct : through_root).push_back(p);
  }
  // The root helper's watchdog ends its engine on the stop file.
  const bool root_engine = recorded_root || unseen ||
                           std::ranges::any_of(found, [](const auto& p) { return p.uid == 0; });
  if (root_engine) write_stop_files(data_dir);
  end_directly(std::move(direct), engine_dir, options);
  end_through_root(std::move(through_root), engine_dir, options);
  const bool still_unseen = unseen && unseen_engine_remains(engine_dir, owners, options);

  // Judged by looking the processes up again, never by what a signal returned.
  const auto found_after = our_engine_processes(data_dir, options);
  const std::vector<std::uint32_t> left =
      pids_of(found_after.value_or(std::vector<LaunchedProcess>{}));
  // The records after that look-up: a process that ends between the two is
  // then neither counted nor kept on record.
  if (recorded && !engine::launched_engine_runs(recorded->process, engine_dir)) {
    engine::remove_engine_launch_record(engine_dir, *recorded);
  }
  if (recorded_root && !engine::launched_engine_runs(*recorded_root, engine_dir)) {
    engine::remove_root_launch_record(engine_dir, *recorded_root);
  }
  if (options.invoking_uid == 0) {
    if (const auto binary =
            configured_engine_binary(data_dir, options.search, StoredBinary::AsRecorded)) {
      log_root_processes_left_alone(*binary, left);
    }
  }
  if (left.empty()) {
    if (!still_unseen && found_after) return EngineStopped::Verified;
    log::warn(kTarget, "[引擎] pgrep 不可用，无法验证引擎进程是否已退出");
    return EngineStopped::Unverified;
  }
  log::error(kTarget, fmt::format("[引擎] kill 后引擎进程仍在（pattern=-d {}），需要 root 权限",
                                  engine_dir.string()));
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
  // First of all: a start still in flight spawns nothing more, and what it
  // has spawned (not yet on record, nor answering) is among these.
  const engine::EngineSpawns spawned = core.shut_engine_spawns();
  // A connect records its connection under the same gate: the store now
  // holds it whole, or the connect records nothing from now on.
  const auto config = CliConfig::load(data_dir);
  // Before the core's stop: a start in flight whose engine is gone gives up
  // and lets go of the core. A root start's engine is out of this run's
  // reach; its helper's watchdog ends it on the stop file, even one that
  // starts only after this.
  if (!config.connected) {
    end_spawned_engines(spawned.engines, data_dir, options);
    if (spawned.root_helper) write_stop_files(data_dir);
  }
  core.stop_standby_engine();
  if (config.connected) return;
  // The engine's own record names the ports it really took; an engine that
  // runs but no longer answers is ended all the same.
  const bool recorded = engine::live_engine_launch(engine_dir_of(data_dir),
                                                   engine::record_owners_for(options.invoking_uid))
                            .has_value();
  if (!recorded && !spawned.root_helper && !live_engine_api_port(data_dir, config.api_port)) {
    return;
  }
  log::info(kExitTarget, "[退出] 清理 standby 引擎");
  static_cast<void>(core.stop_engine());
  if (auto gone = stop_background_engine(data_dir, options); !gone) {
    log::warn(kExitTarget,
              fmt::format("[退出] standby 引擎未能清理: {}", gone.error().manual_kill_command));
  }
}

}  // namespace quelt::cli
