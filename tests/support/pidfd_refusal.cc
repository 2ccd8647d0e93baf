#include "support/pidfd_refusal.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "support/forked_child.h"

namespace quelt::testing {

bool refuse_pidfd_calls(RefusedPidfdCalls which) {
  // The pidfd calls carry the same numbers on every architecture and ABI
  // (they came after the tables were unified), so the filter reads the
  // call's number alone.
  constexpr unsigned kRefusal = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kRefusal),
  };
  if (which == RefusedPidfdCalls::OpenAndSend) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefusal));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{.len = static_cast<unsigned short>(program.size()),
                          .filter = program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

std::optional<int> with_pidfd_calls_refused(RefusedPidfdCalls which,
                                            const std::function<int()>& body) {
  return in_forked_child([which] { return refuse_pidfd_calls(which); }, body);
}

}  // namespace quelt::testing
