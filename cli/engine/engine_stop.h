#pragma once
// Making sure the engine is gone. A stop is judged only by looking the
// process up afterwards, never by what a stop call returned: a TUN engine
// runs as root under its helper, out of this process's reach.
//
// stop_background_engine ends only this account's engines: first the
// engine of the launch record (engine/engine_launch_record.h) by its PID
// while the record is ours and its PID still the recorded engine
// (engine/ownership/launch_record.h: our file, a process of the account
// that wrote it, running the engine binary, with the recorded start time;
// anything else is removed as stale and never signalled): SIGTERM, up to
// 2 s, SIGKILL, up to 2 s; then SIGTERM through
// `pkill -u UID -f` (UID the invoking account, so another account's engine
// at the same path is untouched), up to 2 s of checks every 100 ms; the
// same with -9. A root engine (TUN) is ended only through its recorded
// launch ("{data_dir}/mihomo/mihomo-root.launch",
// engine/root_engine_record.h): a stop file for each engine kind whose
// directory exists (the root helper ends its engine when it sees one),
// `sudo -n kill -TERM PID` while the PID is still that launch, and up to
// 3 s more; the record goes once the engine is gone. At worst 7 s of
// sleeping. A failure names the PIDs left ("sudo kill PID ...").
//
// Run as root without sudo, no process is signalled by pattern: root's
// processes of the binary that no record of ours names may be a system
// service run from the same file or another account's TUN engine, and a
// process without a record cannot be told to be ours. They are left alone
// and named in one log line (`pgrep -u 0 -f`); the stop succeeds once the
// recorded engines are gone.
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
#include <thread>
#include <vector>

#include "core/engine_binary_search.h"
#include "engine/pattern_processes.h"
#include "foundation/core_error.h"

namespace quelt::cli {

// The core's side of an engine stop, as the front end reaches it.
class CoreEngineStop {
 public:
  virtual ~CoreEngineStop() = default;
  // The core's formal engine stop (its result is only a first attempt).
  [[nodiscard]] virtual std::expected<void, CoreError> stop_engine() = 0;
  // Stops the standby engine used for delay tests, if one runs.
  virtual void stop_standby_engine() = 0;
};

struct EngineStopOptions {
  EngineBinarySearch search = EngineBinarySearch::of_this_program();
  // Every pause between two checks goes through this.
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
  };
  // The account the stop acts for (engine/pattern_processes.h): its
  // processes are looked for and signalled by pattern; for root only
  // looked for.
  std::uint32_t invoking_uid = engine::invoking_uid();
};

// A stop that could not be verified: the command the user can run.
struct EngineStopFailure {
  std::string manual_kill_command{};
};

[[nodiscard]] std::expected<void, EngineStopFailure> stop_background_engine(
    const std::filesystem::path& data_dir, const EngineStopOptions& options);

// The PIDs a stop would have to end: this account's engine processes and
// the recorded root engine while it runs.
std::vector<std::uint32_t> leftover_engine_pids(const std::filesystem::path& data_dir,
                                                const EngineBinarySearch& search);

// "{data_dir}/{name}/{name}.stop" for "mihomo", "sing-box", "xray"; a
// trailing "/" of the data directory makes no difference.
std::vector<std::filesystem::path> engine_stop_files(const std::filesystem::path& data_dir);

// After a failed connect step: the core's stop (a failure logged at WARN),
// the process stop (a failure printed with the manual command on stderr),
// and the proxy marker removed in every case.
void rollback_engine_stop(CoreEngineStop& core, const std::filesystem::path& data_dir,
                          const EngineStopOptions& options);

// When the menu ends or Ctrl+C cleans up: the standby engine stops; while
// the settings store records no connection, the engine of the launch record
// (on whatever ports it took) or one that answers as ours on the control
// port (api_health.h) is stopped too. A recorded connection's engine keeps
// running.
void stop_cli_standby_at_exit(CoreEngineStop& core, const std::filesystem::path& data_dir,
                              const EngineStopOptions& options);

}  // namespace quelt::cli
