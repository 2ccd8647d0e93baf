/*
 * Forks a child that runs a preparation step and then a body, and turns the child's exit status
 * into an optional result.
 */
#include "support/forked_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quelt::testing {
namespace {

// The exit code of a child whose preparation failed.
constexpr int kNotPrepared = 255;

}  // namespace

std::optional<int> in_forked_child(const std::function<bool()>& prepare,
                                   const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  // Only the low byte survives as an exit status, so a body returning 255 looks like a failed
  // preparation and gives an empty result.
  if (pid == 0) ::_exit(prepare() ? body() & 0xff : kNotPrepared);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == kNotPrepared) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace quelt::testing
