#include "support/foreign_account.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace quelt::testing {

ForeignProcess::ForeignProcess(const std::vector<std::string>& argv, std::uint32_t uid) {
  if (::geteuid() != 0 || argv.empty()) return;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
      ::_exit(126);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  // Back only once the program runs, so a stop that follows sees it.
  const std::string cmdline_path = "/proc/" + std::to_string(pid) + "/cmdline";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream file(cmdline_path);
    std::string first;
    std::getline(file, first, '\0');
    if (first == argv[0] || !running()) return;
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
  reaped_ = ::waitpid(pid_, nullptr, WNOHANG) != 0;
  return !reaped_;
}

void open_to_other_accounts(const std::filesystem::path& dir) {
  std::filesystem::permissions(
      dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
               std::filesystem::perms::others_exec);
}

}  // namespace quelt::testing
