// Ctrl+C while the program has engines to end, against the stage of the
// demo: the clean-up ends what this run started within its 5 s and says
// "  已退出", whatever else runs on the machine, and nothing of the home
// runs afterwards.
// - Beside 40 sleeping processes of another account whose arguments name a
//   symlink chain as "-d" values again and again (a look through all
//   processes that judged their paths would take many seconds), with the
//   standby engine of the login's delay test running; also where the ended
//   engine is not reaped at once, so that it answers signal 0 a while.
// - During a TUN connect's start, the program run as an ordinary account
//   whose sudo (a set-user-ID stand-in, seen in /usr/sbin through a
//   private mount) starts the helper and its engine as root: at each of the
//   start's waits (the engine just started, the control API, the TUN
//   device) that engine is ended, the start gives up at its next poll so
//   the clean-up ends in time, and no start failure is printed once the
//   clean-up has begun.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/process_sweep.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "engine/launched_processes.h"
#include "platform/process.h"
#include "support/child_subreaper.h"
#include "support/eventually.h"
#include "support/foreign_account.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kExitRoadWait{120};
// Bounds only a hang: an ended engine's log watchdog goes within 2 s.
constexpr std::chrono::seconds kExitLeftoverWait{30};
constexpr int kOtherAccountsSleepers = 40;
constexpr int kSymlinkChainLinks = 45;
// What one link's target holds before the next link's name.
constexpr std::size_t kLinkDotSlashes = 2000;
// About as much of the arguments as a look through a process reads.
constexpr std::size_t kSleeperArgumentBytes = 8000;
constexpr std::string_view kExitCleaningLine = "正在清理后台引擎";
// Room for the sudo stand-in's directory: links, a script, a copy of setpriv.
constexpr std::uint64_t kSbinTmpfsBytes = 4 << 20;
// Each run's log in clear and with its INFO lines, so that the test sees
// where the program is.
const std::vector<std::pair<std::string, std::string>> kLogInClear = {{"QUELT_LOG_PLAINTEXT", "1"},
                                                                      {"SPDLOG_LEVEL", "info"}};

class CtrlCExit : public StageRoad {
 protected:
  std::filesystem::path engine_dir() const { return stage_->data_dir() / "mihomo"; }

  // The engines launched for the home's engine folder as `uid` that run now.
  std::vector<engine::LaunchedProcess> home_engines(std::uint32_t uid) const {
    return engine::processes_launched_for(engine_dir(), {&uid, 1}).value();
  }

  // How Ctrl+C reaches the program.
  enum class CtrlC {
    Typed,       // at a prompt that has the terminal raw: the program raises it
    ProgramOnly  // SIGINT to the program alone: its engines get none of it
  };

  // Ctrl+C, and the way out: 130 after "  已退出" (no timeout report), no
  // start failure once the clean-up has begun, and then nothing of the
  // home running.
  void interrupt_and_expect_a_clean_exit(CtrlC how) {
    if (how == CtrlC::Typed) {
      session_->type("\x03");
    } else {
      ASSERT_EQ(::kill(session_->pid(), SIGINT), 0);
    }
    const auto status = session_->wait_exit(kExitRoadWait);
    ASSERT_TRUE(status.has_value()) << session_->screen();
    EXPECT_EQ(status->code(), 130);
    const std::string output = session_->output();
    const std::size_t cleaning = output.find(kExitCleaningLine);
    ASSERT_NE(cleaning, std::string::npos) << session_->screen();
    EXPECT_NE(output.find("  已退出", cleaning), std::string::npos) << session_->screen();
    EXPECT_EQ(output.find("清理超时", cleaning), std::string::npos) << session_->screen();
    EXPECT_EQ(output.find("引擎启动失败", cleaning), std::string::npos) << session_->screen();
    EXPECT_EQ(output.find("启动中退出", cleaning), std::string::npos) << session_->screen();

    const bool nothing_left =
        testing::eventually([&] { return stage_->running_processes().empty(); }, kExitLeftoverWait);
    std::vector<std::string> left;
    for (const pid_t pid : stage_->running_processes()) left.push_back(describe_process(pid));
    EXPECT_TRUE(nothing_left) << "still running: " << ::testing::PrintToString(left);
  }

  // In a folder of `uid`'s own, a chain of symlinks each of whose targets
  // walks about 4 KB of "./" to the next; the chain's first link.
  std::filesystem::path symlink_chain(std::uint32_t uid) const {
    const std::filesystem::path dir = stage_->root() / "other-account";
    std::filesystem::create_directory(dir);
    std::string dot_slashes;
    for (std::size_t i = 0; i < kLinkDotSlashes; ++i) dot_slashes += "./";
    for (int i = 0; i < kSymlinkChainLinks; ++i) {
      const std::string next = i + 1 == kSymlinkChainLinks ? "." : "link" + std::to_string(i + 1);
      const std::filesystem::path link = dir / ("link" + std::to_string(i));
      std::filesystem::create_symlink(dot_slashes + next, link);
      EXPECT_EQ(::lchown(link.c_str(), uid, uid), 0);
    }
    EXPECT_EQ(::lchown(dir.c_str(), uid, uid), 0);
    testing::open_to_other_accounts(stage_->root());
    return dir / "link0";
  }

  // Logs in, leaving the delay test's standby engine running, then starts
  // kOtherAccountsSleepers sleeping processes of another account whose
  // arguments name the symlink chain as "-d" values again and again (others_).
  void log_in_beside_other_accounts_sleepers() {
    start();
    type_login();
    ASSERT_TRUE(session_->wait_for_text("  排名:", kExitRoadWait)) << session_->screen();
    ASSERT_TRUE(session_->wait_for_text("> 连接代理", kExitRoadWait)) << session_->screen();
    ASSERT_EQ(home_engines(::geteuid()).size(), 1u) << "the login's standby engine";

    const std::string chain = symlink_chain(testing::kSecondForeignUid).string();
    std::vector<std::string> argv = {"/bin/sh", "-c", "while :; do sleep 1; done", "sh"};
    for (std::size_t bytes = 0; bytes + chain.size() + 4 < kSleeperArgumentBytes;
         bytes += chain.size() + 4) {
      argv.insert(argv.end(), {"-d", chain});
    }
    for (int i = 0; i < kOtherAccountsSleepers; ++i) {
      others_.push_back(
          std::make_unique<testing::ForeignProcess>(argv, testing::kSecondForeignUid));
      ASSERT_TRUE(others_.back()->available());
    }
  }

  // /usr/sbin as it is, with a sudo added that runs its command as root
  // with SUDO_UID and SUDO_GID naming the caller, as sudo does (a
  // set-user-ID copy of setpriv makes it root's), in a session of its own
  // (as sudo runs it on a terminal of its own, so that the end of the
  // program's terminal session does not end the engine), for the life of
  // the returned mounts (in this thread's mount namespace and the programs
  // it starts from now on). The directory is a tmpfs of that namespace
  // alone, so no other process of the machine can reach the set-user-ID
  // program. Empty when the mounts could not be made.
  struct RootSudo {
    std::unique_ptr<testing::SmallTmpfs> dir;
    std::unique_ptr<testing::BindMount> over_sbin;  // gone before `dir`
  };
  RootSudo sbin_with_root_sudo() const {
    const std::filesystem::path sbin = stage_->root() / "sbin";
    std::filesystem::create_directory(sbin);
    testing::open_to_other_accounts(sbin);
    RootSudo sudo{.dir = std::make_unique<testing::SmallTmpfs>(sbin, kSbinTmpfsBytes),
                  .over_sbin = nullptr};
    if (!sudo.dir->failure().empty()) {
      ADD_FAILURE() << sudo.dir->failure();
      return {};
    }
    for (const auto& entry : std::filesystem::directory_iterator("/usr/sbin")) {
      std::filesystem::create_symlink(entry.path(), sbin / entry.path().filename());
    }
    std::filesystem::remove(sbin / "sudo");
    const auto setpriv = process::find_in_path("setpriv", "/usr/bin:/bin");
    if (!setpriv) {
      ADD_FAILURE() << "setpriv is not installed (util-linux)";
      return {};
    }
    std::filesystem::copy_file(*setpriv, sbin / "root-setpriv");
    std::filesystem::permissions(
        sbin / "root-setpriv",
        std::filesystem::perms::set_uid | std::filesystem::perms::owner_all |
            std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
            std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    testing::write_text_file(
        sbin / "sudo",
        "#!/bin/sh\n"
        "while [ $# -gt 0 ]; do case \"$1\" in -*) shift ;; *) break ;; esac; done\n"
        "export SUDO_UID=\"$(id -u)\" SUDO_GID=\"$(id -g)\"\n"
        "exec /usr/sbin/root-setpriv --reuid=0 --regid=0 --clear-groups -- /usr/bin/setsid "
        "\"$@\"\n");
    std::filesystem::permissions(sbin / "sudo", std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    sudo.over_sbin = std::make_unique<testing::BindMount>(sbin, "/usr/sbin");
    if (!sudo.over_sbin->failure().empty()) {
      ADD_FAILURE() << sudo.over_sbin->failure();
      return {};
    }
    return sudo;
  }

  // Why the sudo stand-in does not make its command root's here (a
  // set-user-ID program gains nothing, as in a user namespace), or empty.
  std::string root_sudo_unavailable() const {
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {"/usr/sbin/sudo", "-n", "/usr/bin/id", "-u"});
    const auto ran =
        process::run(argv, {.stdin_mode = process::Stdio::null()}, std::chrono::seconds(30));
    if (ran && ran->status.success() && ran->out == "0\n") return {};
    return "a set-user-ID program of root does not run as root here";
  }

  // Everything the program has logged so far (its log files, in clear
  // where it ran with kLogInClear from its first run on).
  std::string program_log() const {
    std::string text;
    std::error_code absent;
    for (const auto& file :
         std::filesystem::directory_iterator(stage_->data_dir() / "logs", absent)) {
      std::ifstream in(file.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

  // Whether the log holds `line` after `after`.
  bool logged_after(std::string_view after, std::string_view line) const {
    const std::string text = program_log();
    const std::size_t at = text.find(after);
    return at != std::string::npos && text.find(line, at) != std::string::npos;
  }

  // Processes of another account, running until the test ends.
  std::vector<std::unique_ptr<testing::ForeignProcess>> others_;
};

// The standby engine this run started is ended first, judged by its own
// PID: the other account's processes are never looked through for it.
TEST_F(CtrlCExit, BesideManyProcessesOfAnotherAccountEndsTheStandbyEngineInTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "processes of another account need root";
  ASSERT_NO_FATAL_FAILURE(log_in_beside_other_accounts_sleepers());

  interrupt_and_expect_a_clean_exit(CtrlC::Typed);
  for (const auto& other : others_) EXPECT_TRUE(other->running());
}

// The same where nothing reaps the ended engine at once (a container whose
// first process is no init): this test adopts the run's orphans and reaps
// them only at its end. The engine's output watcher, which still gets an
// answer to signal 0 from the engine's zombie, ends all the same.
TEST_F(CtrlCExit, BesideManyProcessesOfAnotherAccountEndsTheWatcherOfAnUnreapedEngine) {
  if (::geteuid() != 0) GTEST_SKIP() << "processes of another account need root";
  const testing::ChildSubreaper subreaper;
  if (!subreaper.failure().empty()) GTEST_SKIP() << subreaper.failure();
  ASSERT_NO_FATAL_FAILURE(log_in_beside_other_accounts_sleepers());
  const auto engine = static_cast<pid_t>(home_engines(::geteuid()).at(0).launch.pid);
  // The engine and its watcher, to be adopted.
  const std::vector<pid_t> descendants = stage_->running_processes(session_->pid());

  interrupt_and_expect_a_clean_exit(CtrlC::Typed);
  EXPECT_TRUE(testing::ChildSubreaper::holds_zombie(engine))
      << "the ended engine was reaped: nothing was left for the watcher to see";
  testing::ChildSubreaper::reap_ended(descendants);
}

// Where a TUN start is when Ctrl+C comes.
struct TunStartWait {
  std::string name;
  // Given to the engine (through sudo): what keeps the start there.
  std::vector<std::pair<std::string, std::string>> engine_env;
  // The log line that says the start has begun this wait, once the helper
  // has handed over root's engine; empty: the moment root's engine runs.
  std::string_view begun;
};

void PrintTo(const TunStartWait& wait, std::ostream* out) { *out << wait.name; }

class CtrlCExitDuringATunStart : public CtrlCExit,
                                 public ::testing::WithParamInterface<TunStartWait> {};

// The helper's start went through the program's spawn gate, so the exit
// knows an engine may run out of its reach and gives it the stop files;
// and the start, whichever wait it is in, gives up at its next poll once
// the exit has begun, so the clean-up (which waits for it) ends in time.
TEST_P(CtrlCExitDuringATunStart, LeavesNoEngineOfTheFolderRunning) {
  const std::string why_not = hand_stage_to_foreign_account();
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const std::string no_mounts = testing::private_mounts_unavailable();
  if (!no_mounts.empty()) GTEST_SKIP() << no_mounts;
  const RootSudo sudo = sbin_with_root_sudo();
  ASSERT_NE(sudo.over_sbin, nullptr);
  const std::string no_root = root_sudo_unavailable();
  if (!no_root.empty()) GTEST_SKIP() << no_root;

  start(kLogInClear);
  type_login();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kExitRoadWait)) << session_->screen();
  quit("退出");
  std::vector<std::pair<std::string, std::string>> env = GetParam().engine_env;
  env.insert(env.end(), kLogInClear.begin(), kLogInClear.end());
  start(env);
  const std::string_view labels[] = {"连接代理", "是 (TUN 透明代理，需要 root)", "规则模式",
                                     stage_->node_names()[0]};
  for (const std::string_view label : labels) {
    ASSERT_TRUE(session_->choose(label, kExitRoadWait)) << label << "\n" << session_->screen();
  }
  ASSERT_TRUE(testing::eventually([&] { return home_engines(0).size() == 1; }, kExitRoadWait))
      << session_->screen();
  if (!GetParam().begun.empty()) {
    ASSERT_TRUE(testing::eventually(
        [&] { return logged_after("TUN 模式: 获取到 root PID", GetParam().begun); }, kExitRoadWait))
        << session_->screen() << program_log();
  }

  // A terminal's Ctrl+C would reach the engine too, in the program's
  // process group; a root engine may not end on it.
  interrupt_and_expect_a_clean_exit(CtrlC::ProgramOnly);
}

const TunStartWait kTunStartWaits[] = {
    // The control API never listens from now on: the start stays in flight
    // with its engine running, first in the engine's survival checks.
    {.name = "EngineStarted",
     .engine_env = {{"ENGINE_DOUBLE_API_DELAY_MS", "3600000"}},
     .begun = {}},
    {.name = "ControlApi",
     .engine_env = {{"ENGINE_DOUBLE_API_DELAY_MS", "3600000"}},
     .begun = "wait_clash_api_ready: 开始轮询"},
    {.name = "TunDevice",
     .engine_env = {{"ENGINE_DOUBLE_TUN_ENABLE", "true"},
                    {"ENGINE_DOUBLE_TUN_DEVICE", "quelt-absent"}},
     .begun = "wait_tun_iface_up: 等待接口"},
};

INSTANTIATE_TEST_SUITE_P(CtrlCExit, CtrlCExitDuringATunStart, ::testing::ValuesIn(kTunStartWaits),
                         [](const ::testing::TestParamInfo<TunStartWait>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace quelt::demo
