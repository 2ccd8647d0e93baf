// pidfd-refusing-launcher PROGRAM [ARGS...]: runs PROGRAM under a seccomp
// filter that refuses pidfd_open(2) and pidfd_send_signal(2) with EPERM, as
// a container runtime's profile that does not know them answers. Exits 125
// when the kernel takes no such filter, 127 when PROGRAM cannot run.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/pidfd_refusal.h"

namespace {

constexpr int kNoFilter = 125;
constexpr int kNotRun = 127;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return kNotRun;
  }
  if (!quelt::testing::refuse_pidfd_calls(quelt::testing::RefusedPidfdCalls::OpenAndSend)) {
    std::fprintf(stderr, "no seccomp filter: %s\n", std::strerror(errno));
    return kNoFilter;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
  return kNotRun;
}
