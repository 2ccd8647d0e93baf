#pragma once
// Making sure the engine is gone. A stop is judged only by looking the
// process up afterwards, never by what a stop call returned: a TUN engine
// runs as root under its helper, out of this process's reach.
//
// stop_background_engine ends the engines of this data directory: every
// process launched for its engine folder ("-d {data_dir}/mihomo", as each
// engine launch passes it; engine/launched_processes.h) that runs as the
// invoking account or as root, whether a launch record still names it or
// not. What quelt launched tells them, not the file at the engine path: an
// engine whose binary was replaced or retargeted since is ended all the
// same, and a process that does not name this folder (a mihomo service run
// from the same file, another account's engine, whatever a record may
// name) is never signalled nor named. The launch records are judged on the
// way (engine/ownership/launch_record.h) and removed when stale or once
// their engine is gone.
// - Processes this run may signal (its own; everyone's when it runs as
//   root): SIGTERM, up to 2 s, SIGKILL, up to 2 s. The wait wakes as each
//   ends (on the pidfd its signal went through); without pidfds it checks
//   every 100 ms.
// - Root's, when it runs as the account: `sudo -n kill -TERM PID...` and
//   up to 3 s.
// - What cannot be seen: a recorded engine whose process this account
//   cannot read (/proc mounted hidepid: root's engine), a record this
//   account cannot read (root's, left by a run under sudo) or a /proc that
//   cannot be listed. Nothing is signalled that could not be judged, its
//   record stays, and up to 3 s pass for a recorded PID to go; a stop that
//   still cannot tell is Unverified, with the WARN line
//   "[引擎] pgrep 不可用，无法验证引擎进程是否已退出".
// Before any of them, when a root engine is among them or may be, a stop
// file for each engine kind whose directory exists (the root helper ends
// its engine when it sees one). At worst 7 s of sleeping, 10 s with an
// engine it cannot see. The stop is judged by looking the processes up
// again afterwards: a failure names the PIDs left ("sudo kill PID ...").
//
// Run as root without sudo, root's processes of the binary that name no
// folder of this data directory are named in one log line (`pgrep -u 0
// -f`) and left alone.
//
// Callers that hold a core run the core's own stop first (CoreEngineStop);
// rollback_engine_stop and stop_cli_standby_at_exit do both. Everything
// blocks the calling thread; nothing is shared between calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/engine_binary_search.h"
#include "engine/engine_spawn_gate.h"
#include "engine/folder_engines.h"
#include "engine/invoking_account.h"
#include "engine/root_engine_record.h"
#include "foundation/core_error.h"
#include "platform/process.h"

namespace quelt::cli {

// The core's side of an engine stop, as the front end reaches it.
class CoreEngineStop {
 public:
  virtual ~CoreEngineStop() = default;
  // The core's formal engine stop (its result is only a first attempt).
  [[nodiscard]] virtual std::expected<void, CoreError> stop_engine() = 0;
  // Stops the standby engine used for delay tests, if one runs.
  virtual void stop_standby_engine() = 0;
  // The program is ending: no engine is spawned from now on (a start in
  // flight gives up), and no connect records its connection any more (one
  // recording it is waited for). What was spawned so far, running or not.
  [[nodiscard]] virtual engine::EngineSpawns shut_engine_spawns() = 0;
  // What was spawned so far, at once: a connect recording its connection
  // (a save that may take long) is not waited for.
  [[nodiscard]] virtual engine::EngineSpawns engine_spawns_so_far() = 0;
};

struct EngineStopOptions {
  // Finds the binary whose other root processes a run as root names in the log.
  EngineBinarySearch search = EngineBinarySearch::of_this_program();
  // Every pause between two checks goes through this.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
  // The account the stop acts for (engine/invoking_account.h): its
  // engines and root's are ended, and its launch records count.
  std::uint32_t invoking_uid = engine::invoking_uid();
  // Who this run is: root signals every engine itself; an account only its
  // own, and root's through sudo.
  std::uint32_t effective_uid = process::effective_uid();
  // Every signal to an engine goes through this: it reaches the process
  // only while it still runs as found, never a PID's next owner
  // (engine::signal_launch_process). It gives back the pidfd the signal
  // went through, on which the wait for the process's end wakes; where it
  // gives none (pidfds refused, no signal sent), the wait checks after
  // each pause (`sleep`).
  std::function<fs::UniqueFd(const engine::LaunchProcess& process, int signal)> send_signal =
      [](const engine::LaunchProcess& process, int signal) {
        fs::UniqueFd held;
        (void)engine::signal_launch_process(process, signal, engine::launch_process_runs, &held);
        return held;
      };
  // Every look through all processes for the engine folder's engines
  // (engine/folder_engines.h), the one step whose cost grows with what
  // else runs on the machine.
  std::function<std::optional<std::vector<engine::LaunchedProcess>>(
      const std::filesystem::path& engine_dir, std::uint32_t invoking_uid)>
      find_folder_engines = &engine::folder_engines;
};

// A stop that left an engine running: the command the user can run.
struct EngineStopFailure {
  std::string manual_kill_command{};
};

// How a stop that left none of the engines it could see ended.
enum class EngineStopped {
  Verified,    // looked up again, none of them runs
  Unverified,  // an engine it could not see may still run
};

// What the front end says instead of its "✅" after an Unverified stop, on
// standard error: "  ⚠️  无法验证引擎进程是否已退出", then
// unverified_stop_step(data_dir).
void print_engine_stop_unverified(const std::filesystem::path& data_dir);

// The line after the unverified one: an engine started with sudo
// (root's, which this account may not see, so no PID can be named) may
// still run, and the command that ends it:
// "sudo pkill -U 0 -f ' -d {escaped data_dir/mihomo}( |$)'". It reaches
// only processes whose real user is root (a set-user-ID program another
// account started is not) and whose command line names this data
// directory's engine folder whole after "-d" (the folder escaped for
// pkill's extended regular expressions, the pattern quoted for the shell).
std::string unverified_stop_step(const std::filesystem::path& data_dir);

[[nodiscard]] std::expected<EngineStopped, EngineStopFailure> stop_background_engine(
    const std::filesystem::path& data_dir, const EngineStopOptions& options);

// The PIDs a stop would have to end: the processes launched for the data
// directory's engine folder as options.invoking_uid or root.
std::vector<std::uint32_t> leftover_engine_pids(const std::filesystem::path& data_dir,
                                                const EngineStopOptions& options);

// The engines an ending program knows of without looking through every
// process: those it spawned and still run, and the launch records' live
// engines, each judged by its own PID (start time, account, folder). In
// PID order; its cost does not grow with what else runs.
std::vector<std::uint32_t> known_engine_pids(const engine::EngineSpawns& spawned,
                                             const std::filesystem::path& data_dir,
                                             const EngineStopOptions& options);

// "{data_dir}/{name}/{name}.stop" for "mihomo", "sing-box", "xray"; a
// trailing "/" of the data directory makes no difference.
std::vector<std::filesystem::path> engine_stop_files(const std::filesystem::path& data_dir);

// After a failed connect step: the core's stop (a failure logged at WARN),
// the process stop (a failure printed with the manual command on stderr),
// and the proxy marker removed in every case.
void rollback_engine_stop(CoreEngineStop& core, const std::filesystem::path& data_dir,
                          const EngineStopOptions& options);

// When the menu ends or Ctrl+C cleans up: the core spawns no engine any
// more, and the standby engine stops; while the settings store records no
// connection, every engine this program spawned is ended first, judged by
// its own PID and start time without a look through all processes (also
// one whose start is still in flight, not yet on record nor answering; a
// program that spawned none looks for none), a root start's engine is
// given its stop files at once, and then the engine of the launch record
// (on whatever ports it took), one that answers as ours on the control
// port (api_health.h) or a root start's is stopped too. A recorded
// connection's engine keeps running.
void stop_cli_standby_at_exit(CoreEngineStop& core, const std::filesystem::path& data_dir,
                              const EngineStopOptions& options);

}  // namespace quelt::cli
