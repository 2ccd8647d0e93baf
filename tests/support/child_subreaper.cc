#include "support/child_subreaper.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/process_files.h"

namespace quelt::testing {

ChildSubreaper::ChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    failure_ = std::string("PR_SET_CHILD_SUBREAPER: ") + std::strerror(errno);
  }
}

ChildSubreaper::~ChildSubreaper() {
  if (failure_.empty()) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

bool ChildSubreaper::holds_zombie(pid_t pid) {
  const auto stat = process_stat(pid);
  return stat && stat->state == 'Z' && stat->parent == ::getpid();
}

void ChildSubreaper::reap_ended(std::span<const pid_t> pids) {
  for (const pid_t pid : pids) {
    if (holds_zombie(pid)) ::waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace quelt::testing
