#pragma once
// Finding and ending the processes one demo run started, however they were
// started: the program under test runs its engine detached (its own session,
// re-parented to init), so it is no child of ours. Every process of the run
// inherits the run's own HOME, a fresh temporary directory; a process whose
// environment holds exactly that entry is the run's, and no other process is
// ever signalled.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace quelt::demo {

// The live processes (zombies have no environment) other than this one
// whose environment holds `entry` ("HOME=/tmp/quelt-test-x/home").
std::vector<pid_t> processes_with_environment_entry(std::string_view entry);

// "PID ARGV..." of a process, for reports; just the PID once it is gone.
std::string describe_process(pid_t pid);

// SIGTERM to each of them, up to 3 s for them to go, then SIGKILL to the
// rest. Returns the processes that were found running at the start.
std::vector<pid_t> end_processes_with_environment_entry(std::string_view entry);

}  // namespace quelt::demo
