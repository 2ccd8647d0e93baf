#include "engine/folder_engines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/engine_stand_in.h"
#include "support/eventually.h"
#include "support/process_files.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

// Three runs of one program file: the engine launched for the folder, the
// user's own service with a folder of its own, and the engine of a second
// copy of quelt (its own data directory). Only the first is signalled.
TEST(SignalFolderEngines, SignalsTheFoldersEngineAndNoOtherRunOfTheSameFile) {
  testing::TempDir dir;
  const std::filesystem::path program = dir / "bin" / "mihomo";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file("/bin/sh", program);
  testing::EngineStandIn ours(dir / ".quelt-cli" / "mihomo", {.shell = program});
  testing::EngineStandIn own_service(dir / "own-mihomo", {.shell = program});
  testing::EngineStandIn second_copy(dir / ".quelt-other" / "mihomo", {.shell = program});
  ASSERT_TRUE(ours.started() && own_service.started() && second_copy.started());

  signal_folder_engines(dir / ".quelt-cli" / "mihomo", SIGTERM);

  const std::optional<process::ExitStatus> ended = ours.wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGTERM);
  EXPECT_TRUE(own_service.running());
  EXPECT_TRUE(second_copy.running());
}

// An account in hundreds of groups (as directory services make them) has
// a status file of many kilobytes, the Uid line before the groups' list:
// its engine is still its own, found and ended.
TEST(SignalFolderEngines, EndsTheEngineOfAnAccountInManyGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "joining 1,200 groups needs root";
  constexpr gid_t kFirstGroup = 100000;
  std::vector<gid_t> groups(1200);
  std::iota(groups.begin(), groups.end(), kFirstGroup);
  testing::TempDir dir;
  testing::EngineStandIn engine(dir / "mihomo", {.groups = groups});
  ASSERT_TRUE(engine.started());
  const std::string status = testing::read_process_file(engine.pid(), "status").value_or("");
  ASSERT_GT(status.size(), 8192u) << "the groups make the status file long";

  signal_folder_engines(dir / "mihomo", SIGTERM);

  const std::optional<process::ExitStatus> ended = engine.wait_exit();
  ASSERT_TRUE(ended) << "the engine runs on";
  EXPECT_EQ(ended->signal(), SIGTERM);
}

// How the road below ended, as the namespace's first process exits.
enum HandedPidOutcome : int {
  kNewcomerLives,
  kNewcomerSignalled,
  kNoPlacement,  // no PID namespace, or no PID given out at will in it
  kSetUpFailed,
  kNeverJudged,
};
constexpr const char* kHandedPidTexts[] = {
    "the newcomer lives", "the process that took the judged PID was signalled",
    "no PID placement here", "the road could not be set up", "the found engine was never judged"};

// A process launched for `engine_dir` as every engine launch names it: a
// shell waiting on `input` (no process of its own takes a PID meanwhile).
pid_t start_engine(const std::string& engine_dir, int input) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input, STDIN_FILENO);
    ::execl("/bin/sh", "sh", "-c", "read line", "-d", engine_dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The first process of a new PID namespace, with a /proc of its own: a
// found engine is judged, then ends, and a new engine of the same folder
// takes its PID before the signal goes out. The newcomer must live.
int hand_a_judged_pid_on(const std::string& engine_dir) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
    return kSetUpFailed;
  }
  int input[2];
  if (::pipe(input) != 0) return kSetUpFailed;
  const pid_t found = start_engine(engine_dir, input[0]);
  if (found < 0 ||
      !testing::eventually([&] { return process_names_engine_dir(found, engine_dir.c_str()); })) {
    return kSetUpFailed;
  }
  pid_t newcomer = -1;
  signal_folder_engines(engine_dir, SIGKILL, [&](const LaunchProcess& process) {
    const bool ours = launch_process_runs(process);
    if (process.pid != found || newcomer != -1) return ours;
    ::kill(found, SIGKILL);
    ::waitpid(found, nullptr, 0);
    // The next PID given out is the one just freed.
    const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string before = std::to_string(found - 1);
    if (last < 0) {
      newcomer = -3;
      return ours;
    }
    const bool set = ::write(last, before.data(), before.size()) > 0;
    ::close(last);
    newcomer = set ? start_engine(engine_dir, input[0]) : -2;
    // Once it runs, it is launched for the folder as the found one was.
    if (newcomer > 0 && !testing::eventually([&] {
          return process_names_engine_dir(newcomer, engine_dir.c_str());
        })) {
      newcomer = -2;
    }
    return ours;
  });
  if (newcomer == -1) return kNeverJudged;
  if (newcomer == -3) return kNoPlacement;
  if (newcomer != found) return kSetUpFailed;
  // A SIGKILL already sent decides how it ends, whatever comes after.
  ::kill(newcomer, SIGTERM);
  int status = 0;
  if (::waitpid(newcomer, &status, 0) != newcomer || !WIFSIGNALED(status)) return kSetUpFailed;
  return WTERMSIG(status) == SIGTERM ? kNewcomerLives : kNewcomerSignalled;
}

// The start's clean-up judges each found engine right before its signal;
// a PID handed to another process after that judgement (placed there at
// will in a PID namespace of the test's own) never receives it.
TEST(SignalFolderEngines, NeverSignalsAProcessThatTookTheJudgedPid) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of the test's own needs root";
  testing::TempDir dir;
  const std::string engine_dir = (dir / ".quelt-cli" / "mihomo").string();
  const pid_t road = ::fork();
  ASSERT_GE(road, 0);
  if (road == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(kNoPlacement);
    const pid_t first = ::fork();
    if (first == 0) ::_exit(hand_a_judged_pid_on(engine_dir));
    int status = 0;
    ::_exit(first > 0 && ::waitpid(first, &status, 0) == first && WIFEXITED(status)
                ? WEXITSTATUS(status)
                : kSetUpFailed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(road, &status, 0), road);
  ASSERT_TRUE(WIFEXITED(status));
  const int outcome = WEXITSTATUS(status);
  ASSERT_LE(outcome, kNeverJudged);
  if (outcome == kNoPlacement) GTEST_SKIP() << "no PID namespace with ns_last_pid here";
  EXPECT_EQ(outcome, kNewcomerLives) << kHandedPidTexts[outcome];
}

}  // namespace
}  // namespace quelt::engine
