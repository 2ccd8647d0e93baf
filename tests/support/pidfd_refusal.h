#pragma once
// A seccomp filter that refuses the pidfd system calls with EPERM, as the
// default profile of an older container runtime answers calls it does not
// know. Once installed it holds for the process and every program it
// starts; no privilege is needed (the process gives up gaining any, as
// PR_SET_NO_NEW_PRIVS asks).

#include <functional>
#include <optional>

namespace quelt::testing {

enum class RefusedPidfdCalls {
  OpenAndSend,  // pidfd_open(2) and pidfd_send_signal(2)
  SendOnly      // pidfd_send_signal(2): a pidfd opens, no signal goes through it
};

// Installs the filter on the calling thread (and what it starts from now
// on). False, with errno, where the kernel takes no seccomp filters.
bool refuse_pidfd_calls(RefusedPidfdCalls which);

// Runs `body` in a forked child under the filter and returns what it
// returned (0..254). Empty when the filter could not be installed or the
// child ended otherwise. The child ends with _exit: no destructor or exit
// handler of the test runs there.
std::optional<int> with_pidfd_calls_refused(RefusedPidfdCalls which,
                                            const std::function<int()>& body);

}  // namespace quelt::testing
