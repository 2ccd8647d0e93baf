#pragma once
// Another account, for tests of what is not ours: a program running as it
// (a stop must never reach it), and what a program of it may see (other
// accounts' descriptors are closed to it). No account is created: a forked
// child of a test running as root switches to an unused user id and group
// (65534, "nobody", unless another is asked for). Without root nothing is
// started (the test then skips).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quelt::testing {

inline constexpr std::uint32_t kForeignUid = 65534;
// A third account, for a test whose user is kForeignUid.
inline constexpr std::uint32_t kSecondForeignUid = 65533;

class ForeignProcess {
 public:
  // Starts argv[0] (an absolute path the foreign account may execute) with
  // its arguments as `uid`, when this test runs as root, and returns once
  // it runs (bounded wait).
  explicit ForeignProcess(const std::vector<std::string>& argv, std::uint32_t uid = kForeignUid);
  ~ForeignProcess();  // SIGKILL and reap
  ForeignProcess(const ForeignProcess&) = delete;
  ForeignProcess& operator=(const ForeignProcess&) = delete;

  bool available() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Still running (not ended, not reaped).
  bool running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// `argv` as a command that runs it as kForeignUid through setpriv(1), in
// no supplementary group or in `groups`, for programs a test starts with a
// spawn of its own (on a terminal, with pipes); empty without root or
// setpriv.
std::optional<std::vector<std::string>> foreign_account_command(std::vector<std::string> argv,
                                                                std::span<const gid_t> groups = {});

// In a forked child of a test running as root: drops root for `uid`
// (groups, group, then user). False when a step failed.
bool become_foreign_account(std::uint32_t uid = kForeignUid);

// Runs `look` in a forked child switched to kForeignUid and returns what it
// returned (0..254), as a program of that account would have found it.
// Empty without root, or when the child could not switch or ended
// otherwise. The child ends with _exit: no destructor or exit handler of
// the test runs there.
std::optional<int> as_foreign_account(const std::function<int()>& look);

// Makes a test's own directory (not its parents) readable and searchable by
// other accounts (0755), so a program copied into it can run as one.
void open_to_other_accounts(const std::filesystem::path& dir);

}  // namespace quelt::testing
