#pragma once
// A demo run that is itself interrupted (Ctrl+C at the terminal that started
// it, SIGTERM, the terminal closed) still leaves nothing behind: the
// signal is taken on a thread of its own, which ends every process of the
// run, removes the run's directory and exits with code 130.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace quelt::demo {

class InterruptSweep {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so in every
  // thread started after this, and starts the waiting thread. Construct it
  // first in main, before anything starts a thread.
  InterruptSweep();
  InterruptSweep(const InterruptSweep&) = delete;
  InterruptSweep& operator=(const InterruptSweep&) = delete;

  // What an interruption cleans from now on: the processes whose
  // environment holds `run_marker`, and `root`.
  void watch(std::string run_marker, std::filesystem::path root);

  // While the returned lock is held, an interruption waits: a run making
  // its directory holds it until watch() knows that directory, so that no
  // interruption falls between the two and leaves the directory behind.
  [[nodiscard]] std::unique_lock<std::mutex> defer();

  // Once an interruption has begun, parks the calling thread until the
  // sweep ends the process, so that the run makes nothing more (a program
  // started, a file written) while the sweep removes what it made. A run
  // calls it before each step.
  void checkpoint() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quelt::demo
