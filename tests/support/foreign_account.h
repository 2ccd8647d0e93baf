#pragma once
// A program running as another account, for tests that check a stop never
// reaches processes that are not ours. No account is created: a forked
// child of a test running as root switches to an unused user id and group
// (65534, "nobody", unless another is asked for) and executes the program.
// Without root nothing is started and available() is false (the test then
// skips).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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

// Makes a test's own directory (not its parents) readable and searchable by
// other accounts (0755), so a program copied into it can run as one.
void open_to_other_accounts(const std::filesystem::path& dir);

}  // namespace quelt::testing
