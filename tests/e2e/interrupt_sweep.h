#pragma once
// A demo run that is itself interrupted (Ctrl+C at the terminal that started
// it, SIGTERM, the terminal closed) still leaves nothing behind: the
// signal is taken on a thread of its own, which ends every process of the
// run, removes the run's directory and exits with code 130.

#include <filesystem>
#include <memory>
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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quelt::demo
