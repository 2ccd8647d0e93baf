/*
 * Starts and watches programs under another user id for tests run as root. ForeignProcess forks,
 * drops to the id through become_foreign_account, then execs the program. foreign_account_command
 * builds a setpriv(1) prefix for a spawn made elsewhere. as_foreign_account runs a callback in a
 * switched child through in_forked_child. Every entry point first checks for an effective uid of
 * 0, and without it does nothing or returns empty.
 */
#include "support/foreign_account.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <thread>

#include "platform/process.h"
#include "support/forked_child.h"
#include "support/process_files.h"

namespace quelt::testing {
namespace {

// The exit code of a child that could not become the foreign account.
constexpr int kSwitchFailed = 255;

}  // namespace

bool become_foreign_account(std::uint32_t uid) {
  // The order matters: supplementary groups and the group must be dropped while still root, since
  // after setuid the process can no longer change them. The group id is set to the same number as
  // the user id.
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

ForeignProcess::ForeignProcess(const std::vector<std::string>& argv, std::uint32_t uid) {
  // Without root, or with no program to run, pid_ stays -1 and available() is false.
  if (::geteuid() != 0 || argv.empty()) return;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 255 marks a failed switch, apart from 127, which marks a failed exec.
    if (!become_foreign_account(uid)) ::_exit(kSwitchFailed);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  // Back only once the program runs, so a stop that follows sees it.
  for (int i = 0; i < 1000; ++i) {
    // Polls up to 1000 times, 5 ms apart (about 5 s), until first_argument(pid) reads argv[0] or
    // the child has ended; after that the constructor returns anyway.
    if (first_argument(pid) == argv[0] || !running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ForeignProcess::~ForeignProcess() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool ForeignProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  // waitpid with WNOHANG gives 0 while the child runs. Its pid, or -1 on error, both mark it
  // reaped, so the destructor then skips the kill and the wait.
  reaped_ = ::waitpid(pid_, nullptr, WNOHANG) != 0;
  return !reaped_;
}

std::optional<std::vector<std::string>> foreign_account_command(std::vector<std::string> argv,
                                                                std::span<const gid_t> groups) {
  if (::geteuid() != 0) return std::nullopt;
  // setpriv lives in /usr/bin on Debian (util-linux), /bin on older layouts.
  const auto setpriv = process::find_in_path("setpriv", "/usr/bin:/bin");
  if (!setpriv) return std::nullopt;
  const std::string id = std::to_string(kForeignUid);
  // E.g. groups {100, 200} give "--groups=100,200"; no groups gives "--clear-groups".
  const std::string group_option =
      groups.empty() ? "--clear-groups" : fmt::format("--groups={}", fmt::join(groups, ","));
  std::vector<std::string> command{setpriv->string(), "--reuid=" + id, "--regid=" + id,
                                   group_option, "--"};
  // The program and its arguments follow "--", so setpriv never reads them as its own options.
  command.insert(command.end(), std::make_move_iterator(argv.begin()),
                 std::make_move_iterator(argv.end()));
  return command;
}

std::optional<int> as_foreign_account(const std::function<int()>& look) {
  if (::geteuid() != 0) return std::nullopt;
  return in_forked_child([] { return become_foreign_account(); }, look);
}

void open_to_other_accounts(const std::filesystem::path& dir) {
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
               std::filesystem::perms::others_exec);
}

}  // namespace quelt::testing
