// quelt-cli run as root, without sudo and under `sudo -E`, beside processes
// that are not its own: mihomo run from the engine's own file with its own
// configuration and ports (as a system service runs it), and launch records
// in the data directory that name other programs, of root's and of another
// account's. Every stop succeeds, those processes keep running, none of
// them is named for the user to kill, and a record that names no engine of
// ours is removed.
//
// Its own engine is told by what it launched (the data directory's engine
// folder on the command line), not by the file now at the engine path: an
// engine whose file was replaced while it ran is stopped all the same, and
// a process that names no such folder is never signalled nor named, run as
// root, under `sudo -E` and as the account.
//
// `uninstall` removes the program file it runs from and the completion file
// of its name under /etc/bash_completion.d, so these roads run a copy of the
// program under a name of its own, from a directory of the stage (its data
// directory is named after it).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/engine/launch_paths.h"
#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "engine/engine_launch_record.h"
#include "engine_double/engine_double_harness.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/foreign_account.h"
#include "support/private_mount.h"
#include "support/process_files.h"
#include "support/program_started.h"

namespace quelt::demo {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::chrono::seconds kRootRoadWait{120};
constexpr std::chrono::seconds kUninstallLimit{60};
constexpr std::string_view kSleep = "/bin/sleep";

// What a stop shows when it takes a process that is not its own for an
// engine it could not end.
constexpr std::string_view kStopFailureTexts[] = {"仍在运行", "残留的引擎进程", "sudo kill",
                                                  "pkill"};

void expect_no_stop_failure(const std::string& shown) {
  for (std::string_view failure : kStopFailureTexts) {
    EXPECT_EQ(shown.find(failure), std::string::npos) << failure << " in:\n" << shown;
  }
}

// The start time of a process the test started and holds.
std::uint64_t start_ticks(pid_t pid) {
  const auto stat = testing::process_stat(pid);
  EXPECT_TRUE(stat) << "no process " << pid;
  return stat ? stat->start_ticks : 0;
}

// Whether the process that started at `ticks` still runs as `pid` (a
// zombie has ended).
bool process_runs(pid_t pid, std::uint64_t ticks) {
  const auto stat = testing::process_stat(pid);
  return stat && stat->state != 'Z' && stat->start_ticks == ticks;
}

class RootStop : public StageRoad {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root";
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    move_to_program_copy();
  }

  std::filesystem::path data_dir() const { return copy_data_dir(); }
  std::filesystem::path engine_data_dir() const { return data_dir() / "mihomo"; }

  // `PROGRAM uninstall` in the program's environment with `extra_env`,
  // answering nothing (the data directory stays).
  process::Output uninstall(const Env& extra_env = {}) {
    Env env = stage_->program_env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto ran = process::run({program_.string(), "uninstall"},
                            {.stdin_mode = process::Stdio::null(), .env_set = std::move(env)},
                            kUninstallLimit);
    if (!ran) {
      ADD_FAILURE() << "uninstall: " << ran.error().message();
      return {.status = process::ExitStatus::from_wait_status(0xff00)};
    }
    return std::move(*ran);
  }

  // Logs the stage account in and connects in system-proxy, rule mode on
  // the fastest node; the program ends, its engine keeps running.
  void log_in_and_connect() {
    start();
    type_login();
    ASSERT_TRUE(session_->wait_for_text("> 连接代理", kRootRoadWait)) << session_->screen();
    connect_and_leave();
  }

  void connect_and_leave() {
    for (std::string_view label :
         {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
      ASSERT_TRUE(session_->choose(label, kRootRoadWait)) << session_->screen();
    }
    const auto ended = session_->wait_for_any({"可管理连接", "本次连接已终止"}, kRootRoadWait);
    ASSERT_EQ(ended, 0u) << session_->screen();
    const auto status = session_->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << session_->screen();
    expect_no_stop_failure(session_->screen());
  }

  // Chooses `label` and waits for `done` or `failed`, whichever comes.
  void run_step(std::string_view label, std::string_view done, std::string_view failed) {
    ASSERT_TRUE(session_->choose(label, kRootRoadWait)) << session_->screen();
    const auto shown = session_->wait_for_any({done, failed}, kRootRoadWait);
    ASSERT_EQ(shown, 0u) << session_->screen();
  }

  // `PROGRAM uninstall` as the account kForeignUid, answering nothing. The
  // program's copy is the account's, for uninstall to remove.
  process::Output uninstall_as_account() {
    for (const std::filesystem::path& path :
         {program_.parent_path(), program_, program_.parent_path() / cli::kProgramLibraryName}) {
      EXPECT_EQ(::chown(path.c_str(), testing::kForeignUid, testing::kForeignUid), 0) << path;
    }
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {program_.string(), "uninstall"});
    auto ran = process::run(
        argv,
        {.stdin_mode = process::Stdio::null(), .env_set = stage_->program_env()}, kUninstallLimit);
    if (!ran) {
      ADD_FAILURE() << "uninstall: " << ran.error().message();
      return {.status = process::ExitStatus::from_wait_status(0xff00)};
    }
    return std::move(*ran);
  }

  // The stage's sudo, which runs its command as it is, also writes each
  // command line into sudo_calls() (a file the account may write).
  void record_sudo() {
    const std::filesystem::path sudo = stage_->engine_path().parent_path() / "sudo";
    testing::write_text_file(
        sudo,
        fmt::format("#!/bin/sh\necho \"$*\" >> {}\n"
                    "while [ $# -gt 0 ]; do case \"$1\" in -*) shift ;; *) break ;; esac; done\n"
                    "exec \"$@\"\n",
                    sudo_calls().string()));
    std::filesystem::permissions(
        sudo, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  }
  std::filesystem::path sudo_calls() const { return stage_->home() / "sudo-calls"; }
  std::string sudo_called() const {
    return std::filesystem::exists(sudo_calls()) ? testing::read_text_file(sudo_calls()) : "";
  }

  // The stop is run as root without sudo, even from a shell that has one.
  testing::EnvGuard no_sudo_uid_{"SUDO_UID", std::nullopt};
  testing::EnvGuard no_sudo_user_{"SUDO_USER", std::nullopt};
};

// mihomo as another program of root's runs it from the same file: its own
// configuration, data directory, ports and HOME, unknown to quelt-cli.
class ForeignEngine {
 public:
  ForeignEngine(const std::filesystem::path& engine, const std::filesystem::path& dir)
      : api_port_(testing::free_port()) {
    std::filesystem::create_directories(dir / "data");
    auto child = process::spawn({engine.string(), "-f", "-", "-d", (dir / "data").string()},
                                {.stdin_mode = process::Stdio::pipe(),
                                 .stdout_mode = process::Stdio::null(),
                                 .stderr_mode = process::Stdio::null(),
                                 .session = process::Session::New,
                                 .env_set = {{"HOME", dir.string()}}});
    if (!child) {
      ADD_FAILURE() << "spawn " << engine << ": " << child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    const auto written = child_->write_stdin(
        fmt::format("mixed-port: {}\nexternal-controller: 127.0.0.1:{}\nsecret: {}\n",
                    testing::free_port(), api_port_, kSecret),
        testing::kWaitLimit);
    EXPECT_TRUE(written.has_value()) << written.error().message();
  }

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Running, and answering on its control port.
  bool serving() {
    if (!child_) return false;
    const auto ended = child_->try_wait();
    if (!ended || ended->has_value()) return false;
    const auto version = testing::api_request(api_port_, "GET", "/version", kSecret);
    return version && version->status == 200;
  }

 private:
  static constexpr std::string_view kSecret = "service-secret";
  std::uint16_t api_port_;
  std::optional<process::Child> child_;  // killed and reaped when the test ends
};

// The foreign engine through connect, 断开连接, 退出登录, a second connect and
// uninstall: each succeeds as if it were not there, and it still serves.
TEST_F(RootStop, AnEngineRunFromTheSameFileByAnotherProgramIsLeftAloneByEveryStop) {
  ForeignEngine service(stage_->engine_path(), stage_->root() / "service");
  ASSERT_TRUE(testing::eventually([&] { return service.serving(); }, testing::kWaitLimit));

  ASSERT_NO_FATAL_FAILURE(log_in_and_connect());
  start();
  ASSERT_NO_FATAL_FAILURE(run_step("断开连接", "  ✅ 已断开", "断开失败"));
  ASSERT_NO_FATAL_FAILURE(run_step("退出登录", "  ✅ 已退出登录", "引擎进程仍在运行"));
  type_login();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kRootRoadWait)) << session_->screen();
  ASSERT_NO_FATAL_FAILURE(connect_and_leave());

  const process::Output uninstalled = uninstall();
  EXPECT_EQ(uninstalled.status.code(), 0) << uninstalled.out << uninstalled.err;
  EXPECT_NE(uninstalled.out.find("  ✅ 引擎已停止\n"), std::string::npos) << uninstalled.out;
  expect_no_stop_failure(uninstalled.out + uninstalled.err);

  // quelt-cli's own engine is gone; the other one still serves.
  EXPECT_TRUE(testing::eventually([&] { return stage_->running_processes().empty(); },
                                  std::chrono::seconds(30)))
      << stage_->running_processes().size() << " processes of the run left";
  EXPECT_TRUE(service.serving()) << "PID " << service.pid();
}

// Who runs the stop: root without sudo, or root under `sudo -E` for the
// other account (real uid 0, SUDO_UID that account's, HOME kept).
enum class Invoker { PlainRoot, SudoForOtherAccount };

struct StaleRecordCase {
  std::string_view name;
  Invoker invoker;
  // Whose sleep engine.launch names (the other names the other's), and
  // whose file engine.launch is.
  bool engine_record_names_root_sleep;
  std::uint32_t engine_record_owner;
};

// Launch records in the exact form an engine start writes, with the real
// start times, naming `sleep` processes: none is ours, so uninstall removes
// both, signals nothing and advises nothing.
TEST_F(RootStop, RecordsNamingOtherProgramsAreRemovedAndNothingIsSignalledOrAdvised) {
  const StaleRecordCase cases[] = {
      {"plain root; engine.launch names root's sleep", Invoker::PlainRoot, true, 0},
      {"plain root; engine.launch names the other account's sleep", Invoker::PlainRoot, false, 0},
      {"sudo -E; root's engine.launch names root's sleep", Invoker::SudoForOtherAccount, true, 0},
      {"sudo -E; the account's own engine.launch names its sleep", Invoker::SudoForOtherAccount,
       false, testing::kForeignUid},
  };
  std::filesystem::create_directories(engine_data_dir());
  for (const StaleRecordCase& row : cases) {
    SCOPED_TRACE(row.name);
    auto root_sleep =
        process::spawn({std::string(kSleep), "600"}, {.stdin_mode = process::Stdio::null()});
    ASSERT_TRUE(root_sleep.has_value()) << root_sleep.error().message();
    testing::ForeignProcess account_sleep({std::string(kSleep), "600"});
    ASSERT_TRUE(account_sleep.available());

    const pid_t engine_named =
        row.engine_record_names_root_sleep ? root_sleep->pid() : account_sleep.pid();
    const pid_t root_named =
        row.engine_record_names_root_sleep ? account_sleep.pid() : root_sleep->pid();
    const auto engine_record = engine_data_dir() / "engine.launch";
    const auto root_record = engine_data_dir() / "mihomo-root.launch";
    ASSERT_TRUE(fs::write_file_atomic(
        engine_record, fmt::format("{} {} {} {}\n", engine_named, start_ticks(engine_named),
                                   stage_->proxy_port(), stage_->api_port())));
    ASSERT_EQ(::chown(engine_record.c_str(), row.engine_record_owner, row.engine_record_owner), 0);
    ASSERT_TRUE(fs::write_file_atomic(root_record,
                                      fmt::format("{} {}\n", root_named, start_ticks(root_named))));

    install_program_copy();
    Env env;
    if (row.invoker == Invoker::SudoForOtherAccount) {
      env.emplace_back("SUDO_UID", std::to_string(testing::kForeignUid));
    }
    const process::Output uninstalled = uninstall(env);
    EXPECT_EQ(uninstalled.status.code(), 0) << uninstalled.out << uninstalled.err;
    expect_no_stop_failure(uninstalled.out + uninstalled.err);

    EXPECT_FALSE(std::filesystem::exists(engine_record));
    EXPECT_FALSE(std::filesystem::exists(root_record));
    const auto root_sleep_ended = root_sleep->try_wait();
    EXPECT_TRUE(root_sleep_ended && !root_sleep_ended->has_value()) << "root's sleep was ended";
    EXPECT_TRUE(account_sleep.running()) << "the other account's sleep was ended";
  }
}

// quelt-cli's own engine, run as plain root, after its file was replaced
// while it ran (an upgrade): the engine path a symlink pointed at a new
// copy, or a new file moved over the old one. 断开连接 has ended that engine
// by the time it says "✅ 已断开", and nothing of the run is left.
TEST_F(RootStop, AnEngineWhoseFileWasReplacedWhileConnectedIsEndedByDisconnect) {
  const std::filesystem::path engine = stage_->engine_path();
  const std::filesystem::path copies = stage_->root() / "copies";
  std::filesystem::create_directories(copies);
  constexpr auto kReplace = std::filesystem::copy_options::overwrite_existing;
  bool logged_in = false;
  for (const bool symlink : {true, false}) {
    SCOPED_TRACE(symlink ? "the symlink pointed at a new copy" : "a new file moved over the old");
    // The engine path as the user installed it: a link to a copy, or a copy.
    std::filesystem::remove(engine);
    std::filesystem::copy_file(ENGINE_DOUBLE_PATH, copies / "first", kReplace);
    if (symlink) {
      std::filesystem::create_symlink(copies / "first", engine);
    } else {
      std::filesystem::copy_file(copies / "first", engine);
    }
    if (logged_in) {
      start();
      ASSERT_NO_FATAL_FAILURE(connect_and_leave());
    } else {
      ASSERT_NO_FATAL_FAILURE(log_in_and_connect());
      logged_in = true;
    }
    const auto launch = engine::read_engine_launch_record(engine_data_dir());
    ASSERT_TRUE(launch.has_value());
    const auto pid = static_cast<pid_t>(launch->process.pid);
    const std::uint64_t ticks = launch->process.start_ticks;
    ASSERT_TRUE(process_runs(pid, ticks));

    // The upgrade: the new file in place in one rename.
    std::filesystem::copy_file(ENGINE_DOUBLE_PATH, copies / "second", kReplace);
    const std::filesystem::path next = engine.parent_path() / "mihomo.next";
    if (symlink) {
      std::filesystem::create_symlink(copies / "second", next);
    } else {
      std::filesystem::copy_file(copies / "second", next);
    }
    std::filesystem::rename(next, engine);

    start();
    ASSERT_NO_FATAL_FAILURE(run_step("断开连接", "  ✅ 已断开", "断开失败"));
    EXPECT_FALSE(process_runs(pid, ticks)) << "quelt-cli's engine runs on as PID " << pid;
    ASSERT_NO_FATAL_FAILURE(quit("退出"));
    EXPECT_TRUE(testing::eventually([&] { return stage_->running_processes().empty(); },
                                    std::chrono::seconds(30)))
        << stage_->running_processes().size() << " processes of the run left";
  }
}

// engines/mihomo, the search's first choice, pointed at /usr/bin/sleep, and
// a root record the account wrote naming root's `sleep` with its right start
// time: nothing in that process's command line names the data directory's
// engine folder, so uninstall under `sudo -E` and as the account leaves it
// running, asks sudo to kill nothing and names it nowhere.
TEST_F(RootStop, AProgramTheEnginePathPointsAtIsNoEngineOfOurs) {
  if (const std::string why = hand_stage_to_foreign_account(); !why.empty()) GTEST_SKIP() << why;
  record_sudo();
  // No stored binary path: the search's own first choice counts.
  auto legacy = json::parse(testing::read_text_file(data_dir() / "config.json"));
  ASSERT_TRUE(legacy.has_value());
  (*legacy)["binary_path"] = nullptr;
  testing::write_text_file(data_dir() / "config.json", json::dump(*legacy));
  const std::filesystem::path engines = data_dir() / "engines";
  std::filesystem::create_directories(engines);
  std::filesystem::create_symlink("/usr/bin/sleep", engines / "mihomo");
  std::filesystem::create_directories(engine_data_dir());
  for (const std::filesystem::path& path :
       {data_dir(), engines, engines / "mihomo", engine_data_dir()}) {
    ASSERT_EQ(::lchown(path.c_str(), testing::kForeignUid, testing::kForeignUid), 0) << path;
  }

  for (const bool under_sudo : {false, true}) {
    SCOPED_TRACE(under_sudo ? "sudo -E" : "as the account");
    auto sleep = process::spawn({"/usr/bin/sleep", "1000"}, {.stdin_mode = process::Stdio::null()});
    ASSERT_TRUE(sleep.has_value()) << sleep.error().message();
    ASSERT_TRUE(testing::program_started(sleep->pid()));
    const auto record = engine_data_dir() / "mihomo-root.launch";
    ASSERT_TRUE(fs::write_file_atomic(
        record, fmt::format("{} {}\n", sleep->pid(), start_ticks(sleep->pid()))));
    ASSERT_EQ(::chown(record.c_str(), testing::kForeignUid, testing::kForeignUid), 0);

    install_program_copy();
    const process::Output uninstalled =
        under_sudo ? uninstall({{"SUDO_UID", std::to_string(testing::kForeignUid)}})
                   : uninstall_as_account();
    const std::string shown = uninstalled.out + uninstalled.err;
    expect_no_stop_failure(shown);
    EXPECT_EQ(shown.find(std::to_string(sleep->pid())), std::string::npos) << shown;
    EXPECT_EQ(sudo_called().find("kill"), std::string::npos) << sudo_called();
    EXPECT_EQ(sleep->try_wait().value(), std::nullopt) << "root's sleep was ended";
    EXPECT_FALSE(std::filesystem::exists(record));
  }
}

// A root record naming another account's engine run from the same file (for
// a folder of its own): every start's look at the root record (the login's
// delay test, 测速, connect) calls it stale and signals nothing, whether
// the program runs as the account or as root under `sudo -E`.
TEST_F(RootStop, ARootRecordNamingAnotherAccountsEngineMakesNoStartSignalIt) {
  if (const std::string why = hand_stage_to_foreign_account(); !why.empty()) GTEST_SKIP() << why;
  record_sudo();
  bool logged_in = false;
  for (const bool under_sudo : {false, true}) {
    SCOPED_TRACE(under_sudo ? "sudo -E" : "as the account");
    testing::ForeignProcess theirs({stage_->engine_path().string(), "-f", "-", "-d",
                                    (stage_->root() / "theirs" / "mihomo").string()},
                                   testing::kSecondForeignUid);
    ASSERT_TRUE(theirs.available());
    const auto launch = [&] {
      if (under_sudo) {
        // Root under `sudo -E`: the program itself, not through the account.
        const std::vector<std::string> as_account = std::exchange(launcher_, {});
        start({{"SUDO_UID", std::to_string(testing::kForeignUid)}});
        launcher_ = as_account;
      } else {
        start();
      }
    };
    const auto open = [&] {
      // Planted again before each start: a look that calls it stale removes it.
      ASSERT_TRUE(theirs.running());
      const auto record = engine_data_dir() / "mihomo-root.launch";
      std::filesystem::create_directories(engine_data_dir());
      ASSERT_TRUE(fs::write_file_atomic(
          record, fmt::format("{} {}\n", theirs.pid(), start_ticks(theirs.pid()))));
      for (const std::filesystem::path& path : {engine_data_dir(), record}) {
        ASSERT_EQ(::chown(path.c_str(), testing::kForeignUid, testing::kForeignUid), 0);
      }
      launch();
    };
    // Nothing sent: no signal, no sudo, and from the account (whose own
    // engines are no root's) no stop file for a root watchdog either.
    const auto untouched = [&](std::string_view step) {
      SCOPED_TRACE(step);
      EXPECT_TRUE(theirs.running()) << "the other account's engine was ended";
      EXPECT_EQ(sudo_called().find("kill"), std::string::npos) << sudo_called();
      if (!under_sudo) {
        EXPECT_FALSE(std::filesystem::exists(engine_data_dir() / "mihomo.stop"));
      }
    };

    if (!logged_in) {
      ASSERT_NO_FATAL_FAILURE(open());
      type_login();
      ASSERT_TRUE(session_->wait_for_text("> 连接代理", kRootRoadWait)) << session_->screen();
      ASSERT_NO_FATAL_FAILURE(quit("退出"));
      untouched("the login's delay test");
      logged_in = true;
    }
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(session_->choose("测速", kRootRoadWait));
    ASSERT_TRUE(session_->wait_for_text("  排名:", kRootRoadWait)) << session_->screen();
    ASSERT_NO_FATAL_FAILURE(quit("退出"));
    untouched("测速");

    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_NO_FATAL_FAILURE(connect_and_leave());
    untouched("connect");
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_NO_FATAL_FAILURE(run_step("断开连接", "  ✅ 已断开", "断开失败"));
    ASSERT_NO_FATAL_FAILURE(quit("退出"));
  }
}

// /proc mounted hidepid=2 (a hardened machine): the account cannot see
// root's engine of its data directory, the TUN engine its start recorded.
// 断开连接, 退出登录 and uninstall each leave it to the root helper's
// watchdog: the stop file is written, its record stays, nothing is sent to
// it, and none says "✅" of the engine's end.
TEST_F(RootStop, AStopThatCannotSeeRootsEngineSaysSoAndKeepsItsRecord) {
  if (const std::string why = hand_stage_to_foreign_account(); !why.empty()) GTEST_SKIP() << why;
  record_sudo();
  const testing::ReplacedProc hidepid(testing::ProcView::OtherAccountsHidden);
  if (!hidepid.failure().empty()) GTEST_SKIP() << hidepid.failure();
  ASSERT_NO_FATAL_FAILURE(log_in_and_connect());

  testing::EngineStandIn roots_engine(engine_data_dir());
  ASSERT_TRUE(roots_engine.started());
  const auto record = engine_data_dir() / "mihomo-root.launch";
  const std::string recorded =
      fmt::format("{} {}\n", roots_engine.pid(), start_ticks(roots_engine.pid()));
  const auto stop_file = engine_data_dir() / "mihomo.stop";
  const auto plant_record = [&] {
    std::filesystem::remove(stop_file);
    ASSERT_TRUE(fs::write_file_atomic(record, recorded));
    ASSERT_EQ(::chown(record.c_str(), testing::kForeignUid, testing::kForeignUid), 0);
  };
  const auto left_to_the_watchdog = [&](std::string_view step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(std::filesystem::exists(record));
    if (std::filesystem::exists(record)) {
      EXPECT_EQ(testing::read_text_file(record), recorded);
    }
    EXPECT_TRUE(std::filesystem::exists(stop_file));
    EXPECT_TRUE(roots_engine.running());
    EXPECT_EQ(sudo_called().find("kill"), std::string::npos) << sudo_called();
  };
  // The screen keeps no variation selector: "⚠️" shows as "⚠".
  constexpr std::string_view kUnverified = "  ⚠  无法验证引擎进程是否已退出";

  ASSERT_NO_FATAL_FAILURE(plant_record());
  start();
  ASSERT_NO_FATAL_FAILURE(run_step("断开连接", kUnverified, "✅ 已断开"));
  left_to_the_watchdog("断开连接");

  ASSERT_NO_FATAL_FAILURE(plant_record());
  ASSERT_TRUE(session_->choose("退出登录", kRootRoadWait)) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 已退出登录", kRootRoadWait)) << session_->screen();
  EXPECT_EQ(session_->count(kUnverified), 2u) << session_->screen();
  EXPECT_EQ(session_->count("✅ 已断开"), 0u) << session_->screen();
  left_to_the_watchdog("退出登录");
  ASSERT_NO_FATAL_FAILURE(quit("退出"));

  ASSERT_NO_FATAL_FAILURE(plant_record());
  const process::Output uninstalled = uninstall_as_account();
  EXPECT_NE(uninstalled.err.find("  ⚠️  无法验证引擎进程是否已退出\n"),
            std::string::npos)
      << uninstalled.err;
  EXPECT_EQ((uninstalled.out + uninstalled.err).find("✅ 引擎已停止"), std::string::npos)
      << uninstalled.out;
  EXPECT_EQ(uninstalled.out.find("✅ 卸载完成"), std::string::npos) << uninstalled.out;
  left_to_the_watchdog("uninstall");
}

// hidepid=2, and the account's own engine record naming a PID that a
// process of another account now holds: signal 0 refused says the engine
// is gone, so uninstall removes the record and says the engine stopped,
// with no stop file for a root watchdog and no unverified line.
TEST_F(RootStop, AnEngineRecordWhosePidAnotherAccountHoldsIsStaleUnderHidepid) {
  if (const std::string why = hand_stage_to_foreign_account(); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::create_directories(engine_data_dir());
  ASSERT_EQ(::chown(engine_data_dir().c_str(), testing::kForeignUid, testing::kForeignUid), 0);
  testing::ForeignProcess theirs({std::string(kSleep), "600"}, testing::kSecondForeignUid);
  ASSERT_TRUE(theirs.available());
  const auto record = engine_data_dir() / "engine.launch";
  ASSERT_TRUE(fs::write_file_atomic(
      record, fmt::format("{} {} {} {}\n", theirs.pid(), start_ticks(theirs.pid()),
                          stage_->proxy_port(), stage_->api_port())));
  ASSERT_EQ(::chown(record.c_str(), testing::kForeignUid, testing::kForeignUid), 0);
  const testing::ReplacedProc hidepid(testing::ProcView::OtherAccountsHidden);
  if (!hidepid.failure().empty()) GTEST_SKIP() << hidepid.failure();

  const process::Output uninstalled = uninstall_as_account();
  EXPECT_NE(uninstalled.out.find("  ✅ 引擎已停止\n"), std::string::npos)
      << uninstalled.out << uninstalled.err;
  EXPECT_EQ(uninstalled.err.find("无法验证"), std::string::npos) << uninstalled.err;
  expect_no_stop_failure(uninstalled.out + uninstalled.err);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(std::filesystem::exists(engine_data_dir() / "mihomo.stop"));
  EXPECT_TRUE(theirs.running()) << "the other account's process was ended";
}

// A connect under `sudo -E` leaves root's engine running and its records
// (engine.launch, mihomo-root.launch, .proxy-port) root's own 0600 files in
// the account's home. Under hidepid=2 the account's uninstall can read
// neither those records nor root's processes: it writes the stop files
// for the root helper's watchdog, says it could not verify the engine's
// end, and does not say the uninstall is complete. It names the step with
// sudo that ends root's engine: run as the user would paste it, that step
// ends the engine, and neither root's process naming another folder nor
// another account's process naming this one.
TEST_F(RootStop, RecordsOfARootConnectClosedToTheAccountCannotBeToldUnderHidepid) {
  if (const std::string why = hand_stage_to_foreign_account(); !why.empty()) GTEST_SKIP() << why;
  std::filesystem::create_directories(engine_data_dir());
  ASSERT_EQ(::chown(engine_data_dir().c_str(), testing::kForeignUid, testing::kForeignUid), 0);
  const std::vector<std::string> as_account = std::exchange(launcher_, {});
  start({{"SUDO_UID", std::to_string(testing::kForeignUid)}});
  launcher_ = as_account;
  type_login();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kRootRoadWait)) << session_->screen();
  ASSERT_NO_FATAL_FAILURE(connect_and_leave());
  const auto record = engine_data_dir() / "engine.launch";
  for (const std::filesystem::path& file : {record, data_dir() / ".proxy-port"}) {
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
    ASSERT_EQ(status.st_uid, 0u) << file;
    ASSERT_EQ(status.st_mode & 0077, 0u) << file;
  }
  const auto launch = engine::read_engine_launch_record(engine_data_dir());
  ASSERT_TRUE(launch.has_value());
  const testing::ReplacedProc hidepid(testing::ProcView::OtherAccountsHidden);
  if (!hidepid.failure().empty()) GTEST_SKIP() << hidepid.failure();

  const process::Output uninstalled = uninstall_as_account();
  constexpr std::string_view kStepLead =
      "  ⚠️  无法验证引擎进程是否已退出\n"
      "     以 sudo 启动的引擎可能仍在运行，请手动执行: sudo ";
  const std::size_t step_at = uninstalled.err.find(kStepLead);
  ASSERT_NE(step_at, std::string::npos) << uninstalled.out << uninstalled.err;
  EXPECT_EQ(uninstalled.out.find("✅ 引擎已停止"), std::string::npos) << uninstalled.out;
  EXPECT_EQ(uninstalled.out.find("✅ 卸载完成！"), std::string::npos) << uninstalled.out;
  EXPECT_TRUE(std::filesystem::exists(engine_data_dir() / "mihomo.stop"));
  EXPECT_TRUE(std::filesystem::exists(record));
  const auto engine_pid = static_cast<pid_t>(launch->process.pid);
  EXPECT_TRUE(process_runs(engine_pid, launch->process.start_ticks))
      << "root's engine ended although nothing could reach it";

  const std::size_t command_at = step_at + kStepLead.size() - std::string_view("sudo ").size();
  const std::string step =
      uninstalled.err.substr(command_at, uninstalled.err.find('\n', command_at) - command_at);
  auto roots_neighbour =
      process::spawn({"/bin/sh", "-c", "read -r _", "sh", "-d", engine_data_dir().string() + "2"},
                     {.stdin_mode = process::Stdio::pipe()});
  ASSERT_TRUE(roots_neighbour.has_value());
  ASSERT_TRUE(testing::program_started(roots_neighbour->pid()));
  testing::ForeignProcess theirs(
      {"/bin/sh", "-c", "while :; do sleep 1; done", "sh", "-d", engine_data_dir().string()},
      testing::kSecondForeignUid);
  ASSERT_TRUE(theirs.available());
  // The stage's sudo runs its command as it is: root's, as the test is.
  const auto ran = process::run(
      {"/bin/sh", "-c", step},
      {.stdin_mode = process::Stdio::null(), .env_set = stage_->program_env()}, kUninstallLimit);
  ASSERT_TRUE(ran.has_value()) << step;
  EXPECT_TRUE(ran->status.success()) << step << "\n" << ran->err;
  EXPECT_TRUE(
      testing::eventually([&] { return !process_runs(engine_pid, launch->process.start_ticks); },
                          std::chrono::seconds(10)))
      << step;
  EXPECT_EQ(roots_neighbour->try_wait().value(), std::nullopt) << step;
  EXPECT_TRUE(theirs.running()) << step;
}

}  // namespace
}  // namespace quelt::demo
