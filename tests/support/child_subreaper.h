#pragma once
// This test process as the reaper of its descendants' orphans
// (PR_SET_CHILD_SUBREAPER) for the life of the object: a process whose
// parent ends while it runs, or before reaping it, becomes this process's
// child instead of the machine's first process's, and stays a zombie once
// ended until the test reaps it. So a test plays a machine whose first
// process reaps late or never (a container whose first process is no init).

#include <sys/types.h>

#include <span>
#include <string>

namespace quelt::testing {

class ChildSubreaper {
 public:
  ChildSubreaper();
  // Stops adopting; what was adopted stays this process's to reap.
  ~ChildSubreaper();
  ChildSubreaper(const ChildSubreaper&) = delete;
  ChildSubreaper& operator=(const ChildSubreaper&) = delete;

  // Empty when this process adopts orphans, else why not.
  const std::string& failure() const { return failure_; }

  // Whether `pid` is this process's child and has ended, not yet reaped.
  static bool holds_zombie(pid_t pid);
  // Reaps those of `pids` that are this process's children and have ended
  // (never any other child of the test's).
  static void reap_ended(std::span<const pid_t> pids);

 private:
  std::string failure_;
};

}  // namespace quelt::testing
