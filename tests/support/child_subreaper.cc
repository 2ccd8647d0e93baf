#include "support/child_subreaper.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/fs.h"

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
  constexpr std::size_t kMaxStatBytes = 4096;
  const auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat", kMaxStatBytes);
  if (!stat) return false;
  // The state and the parent follow the name's last ')', which may hold
  // any character.
  const std::size_t close = stat->rfind(')');
  const std::string zombie_of_ours = ") Z " + std::to_string(::getpid()) + " ";
  return close != std::string::npos &&
         stat->compare(close, zombie_of_ours.size(), zombie_of_ours) == 0;
}

void ChildSubreaper::reap_ended(std::span<const pid_t> pids) {
  for (const pid_t pid : pids) {
    if (holds_zombie(pid)) ::waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace quelt::testing
