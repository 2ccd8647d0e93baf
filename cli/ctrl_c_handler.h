#pragma once
// Ctrl+C for the whole front end. The engine keeps running in the
// background after the client ends, so an interrupted client must neither
// hang while it cleans up nor leave the user without a way to find what
// still runs:
//  - the first Ctrl+C starts a cleanup (the standby engine; while no
//    connection is recorded, the engines this run spawned, one still
//    starting included, and an engine that answers) bounded by a watchdog;
//    finished in time: "  已退出"; not: a report of what is left (process
//    ids, ports, the manual kill command), itself out in time: a look
//    through all processes that takes longer gives way to the engines the
//    program knows by PID (the ones it spawned, the launch records');
//  - a second Ctrl+C ends the process at once with the forced-exit lines;
//  - every ending after Ctrl+C uses exit code 130, and puts the terminal
//    back as a prompt found it (exit_handling.h).
//
// The signal handler only marks the process interrupted (from then on the
// main flow draws nothing more: hold_if_interrupted) and posts a semaphore;
// a thread named "ctrl-c" runs the action once per delivered SIGINT, so the
// action may lock, allocate and start threads. SIGINT is the only signal
// handled.

#include <signal.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/engine/engine_stop.h"

namespace quelt::cli {

struct CtrlCSettings {
  std::filesystem::path data_dir{};
  // The cleanup's own handle on the core, released when the cleanup ends.
  std::shared_ptr<CoreEngineStop> core{};
  // How long the watchdog lets the cleanup run.
  std::chrono::milliseconds cleanup_limit = std::chrono::seconds(5);
  // How long the watchdog's report waits for the look through all
  // processes (its cost grows with what else runs): past it, the report
  // names the engines the program knows by PID, in time.
  std::chrono::milliseconds report_look_limit{500};
  // The same for the second Ctrl+C, which ends at once.
  std::chrono::milliseconds forced_exit_look_limit{100};
  EngineStopOptions stop{};
};

// Installs the handler (with SA_RESTART) and starts the "ctrl-c" thread.
// Once per process; a second call, a missing core handle or a failure to
// install gives the reason and changes nothing.
[[nodiscard]] std::expected<void, std::string> register_ctrl_c_handler(CtrlCSettings settings);

// Blocks SIGINT on the calling thread while it lives. The kernel hands a
// Ctrl+C to one thread of the process that does not block it, and one that
// sleeps until a disk answers (a save to a slow or network home) takes it
// only once the disk has answered: around such a save, another thread
// takes it at once.
class CtrlCTakenElsewhere {
 public:
  CtrlCTakenElsewhere();
  ~CtrlCTakenElsewhere();
  CtrlCTakenElsewhere(const CtrlCTakenElsewhere&) = delete;
  CtrlCTakenElsewhere& operator=(const CtrlCTakenElsewhere&) = delete;

 private:
  sigset_t previous_{};
};

}  // namespace quelt::cli
