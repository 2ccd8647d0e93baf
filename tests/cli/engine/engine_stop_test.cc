#include "cli/engine/engine_stop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_config.h"
#include "cli/commands/menu_engine_stop.h"
#include "cli/engine/engine_process.h"
#include "cli/shell/proxy_marker.h"
#include "engine/root_engine_record.h"
#include "engine_of_an_earlier_run.h"
#include "platform/process.h"
#include "support/dead_port.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/fake_path.h"
#include "support/foreign_account.h"
#include "support/log_capture.h"
#include "support/private_mount.h"
#include "support/program_started.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::TempDir;

// The data directory's engines are stand-ins launched for its engine folder
// (testing::EngineStandIn). Signals are recorded and sent (or, for an
// engine that survives everything, dropped); sudo is a recording fake that
// refuses, unless a test makes it run the command as root would.
class EngineStopTest : public ::testing::Test {
 protected:
  EngineStopTest() {
    use_binary("/opt/q/mihomo");
    std::filesystem::create_directories(engine_dir_);
  }

  void use_binary(const std::string& binary) {
    CliConfig config;
    config.binary_path = binary;
    ASSERT_TRUE(config.save(data_.path()));
  }

  EngineStopOptions options(bool signals_reach = true) {
    return {.search = {},
            .sleep = [this](std::chrono::milliseconds pause) { slept_ += pause; },
            .send_signal =
                [this, signals_reach](const engine::LaunchProcess& process, int signal) {
                  sent_.push_back({process.pid, signal});
                  if (signals_reach) {
                    testing::signal_and_await(static_cast<pid_t>(process.pid), signal);
                  }
                  return fs::UniqueFd();
                },
            .find_folder_engines =
                [this](const std::filesystem::path& engine_dir, std::uint32_t invoking_uid) {
                  ++process_looks_;
                  return engine::folder_engines(engine_dir, invoking_uid);
                }};
  }
  // A run as the account, whose root engines only sudo can reach.
  EngineStopOptions as_account() {
    EngineStopOptions account = options();
    account.effective_uid = 1234;
    return account;
  }

  // A stand-in whose launch is recorded as the root engine's.
  engine::RootEngineLaunch record_root_engine(pid_t pid) {
    const auto launch = engine::observe_root_launch(pid);
    EXPECT_TRUE(launch);
    EXPECT_TRUE(engine::write_root_launch_record(engine_dir_, *launch));
    return launch.value_or(engine::RootEngineLaunch{});
  }

  using Sent = std::pair<std::int64_t, int>;

  // A run as root acts for the account that ran sudo.
  testing::EnvGuard sudo_uid_{"SUDO_UID", "1234"};
  TempDir data_;
  const std::filesystem::path engine_dir_ = data_ / "mihomo";
  testing::FakePath fakes_;
  testing::RecordingScript sudo_{fakes_.dir(), "sudo", "exit 1"};
  std::chrono::milliseconds slept_{0};
  std::vector<Sent> sent_;
  // Looks through all processes for the folder's engines.
  int process_looks_ = 0;
};

// Only what was launched for this data directory's engine folder is ended:
// not a program run from the same file (no folder), not the engine of
// another data directory.
TEST_F(EngineStopTest, OnlyTheEnginesOfTheEngineFolderAreEndedAndSigtermIsEnough) {
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  EXPECT_TRUE(sent_.empty());

  testing::EngineStandIn engine(engine_dir_);
  testing::EngineStandIn other_data_dir(data_ / "other" / "mihomo");
  auto same_file =
      process::spawn({"/bin/sh", "-c", "read line"}, {.stdin_mode = process::Stdio::pipe()});
  ASSERT_TRUE(engine.started() && other_data_dir.started() && same_file);

  EXPECT_TRUE(stop_background_engine(data_.path().string() + "/", options()).has_value());
  EXPECT_EQ(sent_, std::vector<Sent>({{engine.pid(), SIGTERM}}));
  const auto ended = engine.wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGTERM);
  EXPECT_TRUE(other_data_dir.running());
  EXPECT_EQ(same_file->try_wait().value(), std::nullopt);
  EXPECT_TRUE(sudo_.runs().empty());
}

TEST_F(EngineStopTest, AnEngineThatIgnoresSigtermGetsSigkillAfterTwoSeconds) {
  testing::EngineStandIn engine(engine_dir_, {.ignores_term = true});
  ASSERT_TRUE(engine.started());
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  EXPECT_EQ(sent_, std::vector<Sent>({{engine.pid(), SIGTERM}, {engine.pid(), SIGKILL}}));
  EXPECT_EQ(slept_, std::chrono::milliseconds(2000));
}

// The wait after a signal wakes on the pidfd the signal went through: an
// engine that ends on SIGTERM costs no pause.
TEST_F(EngineStopTest, AnEngineThatEndsOnSigtermIsNotWaitedForAPause) {
  testing::EngineStandIn engine(engine_dir_);
  ASSERT_TRUE(engine.started());
  EngineStopOptions through_pidfds = options();
  through_pidfds.send_signal = EngineStopOptions{}.send_signal;
  EXPECT_EQ(stop_background_engine(data_.path(), through_pidfds), EngineStopped::Verified);
  const auto ended = engine.wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGTERM);
  EXPECT_EQ(slept_, std::chrono::milliseconds(0));
}

TEST_F(EngineStopTest, AnEngineThatSurvivesEverythingGivesTheManualCommandWithItsPid) {
  testing::EngineStandIn engine(engine_dir_);
  ASSERT_TRUE(engine.started());
  testing::LogCapture logs;
  const auto stopped = stop_background_engine(data_.path(), options(false));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().manual_kill_command, fmt::format("sudo kill {}", engine.pid()));
  EXPECT_EQ(slept_, std::chrono::milliseconds(4000));
  EXPECT_TRUE(logs.contains(
      fmt::format("ERROR quelt_cli::commands: [引擎] kill 后引擎进程仍在（pattern=-d {}），需要 "
                  "root 权限",
                  engine_dir_.string())));
}

// Run as root without sudo, root's processes of the binary that name no
// engine folder of this data directory may be a system service run from
// the same file or another account's TUN engine: they are never signalled
// nor reported as a failure, only named in the log.
TEST_F(EngineStopTest, AsPlainRootProcessesOfTheBinaryLaunchedForNoFolderOfOursAreOnlyNamed) {
  EngineStopOptions as_root = options();
  as_root.invoking_uid = 0;
  fakes_.add_script("pgrep", "#!/bin/sh\necho \"pgrep $*\" >> " + (data_ / "calls").string() +
                                 "\necho 4242\nexit 0\n");
  testing::LogCapture logs;
  EXPECT_TRUE(stop_background_engine(data_.path(), as_root).has_value());
  EXPECT_EQ(testing::read_text_file(data_ / "calls"), "pgrep -u 0 -f ^/opt/q/mihomo( |$)\n");
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(logs.contains(
      "WARN quelt_cli::commands: [引擎] 以 root 运行: /opt/q/mihomo 的 root 进程 PID=4242 "
      "无本程序的启动记录（可能是系统服务或其他账户的引擎），未发送信号"));
}

// Run as the account: a root engine of this data directory, recorded or
// not, is ended through the stop files and sudo, and its record goes.
TEST_F(EngineStopTest, ARootEngineIsEndedThroughSudoAndForgottenRecordedOrNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root engine needs root";
  // As sudo would: the rest of the command, run as root; then, as the real
  // stop's pauses would, until the signalled engines have ended (zombies of
  // this test until it reaps them).
  testing::RecordingScript sudo(
      fakes_.dir(), "sudo",
      "shift; \"$@\" || exit; shift 2\n"
      "for p; do while [ -e /proc/$p ] && ! grep -q ') Z' /proc/$p/stat; do sleep 0.01; done; done");
  std::filesystem::create_directories(data_ / "xray");
  testing::EngineStandIn recorded(engine_dir_);
  testing::EngineStandIn unrecorded(engine_dir_);
  ASSERT_TRUE(recorded.started() && unrecorded.started());
  record_root_engine(recorded.pid());

  EXPECT_TRUE(stop_background_engine(data_.path(), as_account()).has_value());
  EXPECT_TRUE(sent_.empty());
  // The list form: the pair form would hold references to the temporaries.
  const auto [first, second] = std::minmax({recorded.pid(), unrecorded.pid()});
  EXPECT_EQ(sudo.runs(),
            std::vector<std::string>{fmt::format("-n kill -TERM {} {}", first, second)});
  for (testing::EngineStandIn* engine : {&recorded, &unrecorded}) {
    const auto ended = engine->wait_exit();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->signal(), SIGTERM);
  }
  EXPECT_FALSE(std::filesystem::exists(engine_dir_ / "mihomo-root.launch"));
  EXPECT_EQ(testing::read_text_file(engine_dir_ / "mihomo.stop"), "stop");
  EXPECT_EQ(testing::read_text_file(data_ / "xray/xray.stop"), "stop");
}

TEST_F(EngineStopTest, ARootEngineThatSurvivesIsNamedByPidAndKeepsItsRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root engine needs root";
  testing::EngineStandIn engine(engine_dir_, {.ignores_term = true});
  ASSERT_TRUE(engine.started());
  record_root_engine(engine.pid());

  const auto stopped = stop_background_engine(data_.path(), as_account());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().manual_kill_command, fmt::format("sudo kill {}", engine.pid()));
  EXPECT_EQ(sudo_.runs(), std::vector<std::string>{fmt::format("-n kill -TERM {}", engine.pid())});
  EXPECT_EQ(slept_, std::chrono::milliseconds(3000));
  EXPECT_TRUE(std::filesystem::exists(engine_dir_ / "mihomo-root.launch"));
}

// Run as the account where it cannot see root's engine of this data
// directory (a /proc that hides other accounts' processes, or one it cannot
// list): nothing is signalled, the stop files go to the root helper's
// watchdog, the record stays, and after 3 s the stop says it could not
// verify the engine's end.
TEST_F(EngineStopTest, AnEngineTheAccountCannotSeeKeepsItsRecordAndLeavesTheStopUnverified) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's engine seen from another account needs root";
  testing::open_to_other_accounts(data_.path());
  ASSERT_EQ(::chown(engine_dir_.c_str(), testing::kForeignUid, testing::kForeignUid), 0);
  testing::EngineStandIn roots_engine(engine_dir_);
  ASSERT_TRUE(roots_engine.started());
  const auto record = engine_dir_ / "mihomo-root.launch";
  const engine::RootEngineLaunch launch = record_root_engine(roots_engine.pid());
  ASSERT_EQ(::chown(record.c_str(), testing::kForeignUid, testing::kForeignUid), 0);

  // What the stop said, as bits: the exit code of the account's run.
  constexpr int kUnverified = 1;
  constexpr int kSignalled = 2;
  constexpr int kWarned = 4;
  constexpr int kWaitedForItsPid = 8;
  const auto stop_as_account = [&] {
    return testing::as_foreign_account([&] {
      testing::LogCapture logs;
      EngineStopOptions run = options();
      run.invoking_uid = run.effective_uid = testing::kForeignUid;
      const auto stopped = stop_background_engine(data_.path(), run);
      return (stopped == EngineStopped::Unverified ? kUnverified : 0) |
             (sent_.empty() ? 0 : kSignalled) |
             (logs.contains("WARN quelt_cli::commands: [引擎] pgrep 不可用，"
                            "无法验证引擎进程是否已退出")
                  ? kWarned
                  : 0) |
             (slept_ == std::chrono::milliseconds(3000) ? kWaitedForItsPid : 0);
    });
  };
  for (const testing::ProcView view :
       {testing::ProcView::OtherAccountsHidden, testing::ProcView::Unlistable}) {
    SCOPED_TRACE(view == testing::ProcView::Unlistable ? "unlistable" : "hidepid=2");
    std::filesystem::remove(engine_dir_ / "mihomo.stop");
    std::optional<int> said;
    {
      const testing::ReplacedProc proc(view);
      if (!proc.failure().empty()) GTEST_SKIP() << proc.failure();
      said = stop_as_account();
    }
    EXPECT_EQ(said, kUnverified | kWarned | kWaitedForItsPid);
    EXPECT_EQ(engine::read_root_launch_record(engine_dir_), launch);
    EXPECT_EQ(testing::read_text_file(engine_dir_ / "mihomo.stop"), "stop");
    EXPECT_TRUE(roots_engine.running());
  }
}

// Records in the writer's form with the right start times, naming processes
// that were not launched for the engine folder (whatever file now sits at
// the engine path): both go, and nothing is signalled or named.
TEST_F(EngineStopTest, RecordsNamingProcessesNotLaunchedForTheFolderGoAndNothingIsSignalled) {
  auto program =
      process::spawn({"/bin/sh", "-c", "read line"}, {.stdin_mode = process::Stdio::pipe()});
  ASSERT_TRUE(program);
  ASSERT_TRUE(testing::program_started(program->pid()));
  use_binary("/bin/sh");
  const auto launch = engine::observe_root_launch(program->pid());
  ASSERT_TRUE(launch);
  ASSERT_TRUE(engine::write_root_launch_record(engine_dir_, *launch));
  ASSERT_TRUE(engine::write_engine_launch_record(
      engine_dir_, {.process = *launch, .mixed_port = 2080, .api_port = 9091}));

  for (const EngineStopOptions& run : {options(), as_account()}) {
    EXPECT_TRUE(stop_background_engine(data_.path(), run).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(engine_dir_ / "mihomo-root.launch"));
  EXPECT_FALSE(std::filesystem::exists(engine_dir_ / "engine.launch"));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(sudo_.runs().empty());
  EXPECT_EQ(program->try_wait().value(), std::nullopt);
}

TEST(EngineStopFiles, OnePerEngineKindWhateverTheTrailingSlash) {
  const std::vector<std::filesystem::path> expected = {
      "/d/mihomo/mihomo.stop", "/d/sing-box/sing-box.stop", "/d/xray/xray.stop"};
  EXPECT_EQ(engine_stop_files("/d"), expected);
  EXPECT_EQ(engine_stop_files("/d//"), expected);
}

// The step after an unverified stop, read by a shell whose sudo prints its
// arguments: the pattern reaches pkill whole, and as the extended regular
// expression pkill takes it matches only command lines that name this
// folder whole after "-d", whatever the folder's quotes and specials.
TEST(UnverifiedStopStep, NamesTheEngineFolderWholeForRootsProcessesOnly) {
  constexpr std::string_view kLead = "     以 sudo 启动的引擎可能仍在运行，请手动执行: ";
  const std::string line = unverified_stop_step("/home/o'neil/.q cli+1");
  ASSERT_TRUE(line.starts_with(kLead) && line.ends_with("\n")) << line;
  const std::string command = line.substr(kLead.size(), line.size() - kLead.size() - 1);
  EXPECT_EQ(command, "sudo pkill -U 0 -f ' -d /home/o'\\''neil/\\.q cli\\+1/mihomo( |$)'");

  testing::FakePath fakes;
  fakes.add_script("sudo", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
  const auto said = process::run({"/bin/sh", "-c", command}, {.stdin_mode = process::Stdio::null()},
                                 std::chrono::seconds(10));
  ASSERT_TRUE(said.has_value());
  const std::string pattern = " -d /home/o'neil/\\.q cli\\+1/mihomo( |$)";
  EXPECT_EQ(said->out, "pkill\n-U\n0\n-f\n" + pattern + "\n");

  struct Row {
    std::string command_line;
    bool matches;
  };
  const Row rows[] = {
      {"/opt/q/mihomo -f - -d /home/o'neil/.q cli+1/mihomo", true},
      {"/opt/q/mihomo -d /home/o'neil/.q cli+1/mihomo -f -", true},
      {"/opt/q/mihomo -f - -d /home/o'neil/.q cli+1/mihomo2", false},
      {"/opt/q/mihomo -f - -d /home/o'neil/.q cli+1/mihomo/x", false},
      {"/opt/q/mihomo -f - -d /home/o'neil/Xq cli+1/mihomo", false},
      {"/opt/q/mihomo -f - -d /home/o'neil/.q clii1/mihomo", false},
      {"/opt/q/mihomo -f - -d /other/home/o'neil/.q cli+1/mihomo", false},
  };
  TempDir lines;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command_line);
    testing::write_text_file(lines / "cmdline", row.command_line + "\n");
    const auto grep =
        process::run({"grep", "-E", "-q", "-e", pattern, (lines / "cmdline").string()},
                     {.stdin_mode = process::Stdio::null()}, std::chrono::seconds(10));
    ASSERT_TRUE(grep.has_value());
    EXPECT_EQ(grep->status.success(), row.matches);
  }
}

class FailingCore : public CoreEngineStop {
 public:
  std::expected<void, CoreError> stop_engine() override {
    return std::unexpected(CoreError::with_params("engine_stop_failed", {"x"}));
  }
  void stop_standby_engine() override {}
  engine::EngineSpawns shut_engine_spawns() override { return {}; }
  engine::EngineSpawns engine_spawns_so_far() override { return {}; }
};

TEST_F(EngineStopTest, RollbackReportsWhatItCouldNotStopAndAlwaysDropsTheMarker) {
  testing::EngineStandIn engine(engine_dir_);
  ASSERT_TRUE(engine.started());
  testing::write_text_file(data_ / ".proxy-port", "7890");
  FailingCore core;
  testing::LogCapture logs;
  ::testing::internal::CaptureStderr();
  rollback_engine_stop(core, data_.path(), options(false));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("  ⚠️  引擎进程未能停止，请手动执行: sudo kill {}\n",
                        engine.pid()));
  EXPECT_TRUE(
      logs.contains("WARN quelt_cli::commands: [引擎] 回滚 engine_stop 失败（以 kill 验证为准）: "
                    "engine_stop_failed[x]"));
  EXPECT_FALSE(std::filesystem::exists(data_ / ".proxy-port"));
}

// A core whose program spawned `spawned`.
class SpawningCore : public CoreEngineStop {
 public:
  explicit SpawningCore(engine::EngineSpawns spawned) : spawned_(std::move(spawned)) {}
  std::expected<void, CoreError> stop_engine() override { return {}; }
  void stop_standby_engine() override {}
  engine::EngineSpawns shut_engine_spawns() override { return spawned_; }
  engine::EngineSpawns engine_spawns_so_far() override { return spawned_; }

 private:
  engine::EngineSpawns spawned_;
};

// The exit clean-up ends what this program spawned, also an engine whose
// start is still in flight (neither on record nor answering), told by its
// PID and start time: another menu's engine for the same folder is never
// signalled, not even under a PID the program once spawned, and no look
// through all processes is needed to tell. A recorded connection's engine
// keeps running.
TEST_F(EngineStopTest, TheExitCleanUpEndsTheEnginesThisProgramSpawnedAndNoOther) {
  testing::EngineStandIn spawned(engine_dir_);
  testing::EngineStandIn other_menus(engine_dir_);
  ASSERT_TRUE(spawned.started() && other_menus.started());
  const auto launch = engine::observe_root_launch(spawned.pid());
  const auto others = engine::observe_root_launch(other_menus.pid());
  ASSERT_TRUE(launch && others);
  SpawningCore core(
      {.engines = {*launch, {.pid = others->pid, .start_ticks = others->start_ticks + 1}}});

  CliConfig config = CliConfig::load(data_.path());
  config.connected = true;
  ASSERT_TRUE(config.save(data_.path()));
  stop_cli_standby_at_exit(core, data_.path(), options());
  EXPECT_TRUE(sent_.empty());

  config.connected = false;
  ASSERT_TRUE(config.save(data_.path()));
  stop_cli_standby_at_exit(core, data_.path(), options());
  EXPECT_EQ(sent_, std::vector<Sent>({{spawned.pid(), SIGTERM}}));
  EXPECT_FALSE(spawned.running());
  EXPECT_TRUE(other_menus.running());
  EXPECT_EQ(process_looks_, 0);
}

// What the exit looks for follows what this program started: one that
// started nothing (and finds no record, nothing answering) looks through
// no processes at all. A root start's helper went through: its engine is
// out of reach, so the stop files go out first and the stop then looks for
// it.
TEST_F(EngineStopTest, TheExitCleanUpLooksForNoEngineWhereNoneWasStarted) {
  const testing::DeadPort silent;
  CliConfig config = CliConfig::load(data_.path());
  config.api_port = silent.port();
  ASSERT_TRUE(config.save(data_.path()));

  SpawningCore nothing_started({});
  stop_cli_standby_at_exit(nothing_started, data_.path(), options());
  EXPECT_EQ(process_looks_, 0);
  EXPECT_FALSE(std::filesystem::exists(engine_dir_ / "mihomo.stop"));

  SpawningCore root_start({.root_helper = true});
  stop_cli_standby_at_exit(root_start, data_.path(), options());
  EXPECT_EQ(testing::read_text_file(engine_dir_ / "mihomo.stop"), "stop");
  EXPECT_GT(process_looks_, 0);
}

}  // namespace
}  // namespace quelt::cli

namespace quelt::cli {
namespace {

class IdleCore : public CoreEngineStop {
 public:
  std::expected<void, CoreError> stop_engine() override { return {}; }
  void stop_standby_engine() override {}
  engine::EngineSpawns shut_engine_spawns() override { return {}; }
  engine::EngineSpawns engine_spawns_so_far() override { return {}; }
};

// Run under sudo, with root's own programs from the very same path (a
// shared /usr/local/bin/mihomo run by a system service, or as the engine of
// another data directory): every way the front end stops the engine ends
// the engine of the account that ran sudo and leaves root's running.
TEST(RootsEngine, SurvivesEveryStopUnderSudoWhileTheInvokingAccountsEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another account needs root";
  testing::EnvGuard sudo_uid{"SUDO_UID", std::to_string(testing::kForeignUid)};
  TempDir bin;
  TempDir data;
  testing::open_to_other_accounts(bin.path());
  const auto engine = bin / "mihomo";
  std::filesystem::copy_file("/bin/sh", engine);
  CliConfig config;
  config.binary_path = engine.string();
  ASSERT_TRUE(config.save(data.path()));

  IdleCore core;
  const EngineStopOptions options{.search = {},
                                  .sleep = [](std::chrono::milliseconds) {},
                                  .send_signal =
                                      [](const engine::LaunchProcess& process, int signal) {
                                        testing::signal_and_await(static_cast<pid_t>(process.pid),
                                                                  signal);
                                        return fs::UniqueFd();
                                      }};
  struct Row {
    std::string name;
    std::function<void()> stop;
  };
  const Row rows[] = {
      {"connect's leftover step, uninstall's stop",
       [&] { EXPECT_TRUE(stop_background_engine(data.path(), options)); }},
      {"a failed connect's rollback", [&] { rollback_engine_stop(core, data.path(), options); }},
      {"disconnect", [&] { disconnect_from_menu(core, data.path().string(), options); }},
      {"exit clean-up",
       [&] {
         // A recorded engine runs, so the exit clean-up stops too.
         const EngineOfAnEarlierRun recorded(data.path());
         ASSERT_TRUE(recorded.started());
         stop_cli_standby_at_exit(core, data.path(), options);
       }},
  };
  auto roots =
      process::spawn({engine.string(), "-c", "read line"}, {.stdin_mode = process::Stdio::pipe()});
  ASSERT_TRUE(roots);
  testing::EngineStandIn roots_engine(bin / "service" / "mihomo", {.shell = engine});
  ASSERT_TRUE(roots_engine.started());
  std::vector<std::string> our_engine = testing::stand_in_arguments(data / "mihomo");
  our_engine.front() = engine.string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ForeignProcess ours(our_engine);
    ASSERT_TRUE(ours.available());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    row.stop();
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testing::eventually([&] { return !ours.running(); }));
    EXPECT_EQ(*roots->try_wait(), std::nullopt);
    EXPECT_TRUE(roots_engine.running());
  }
}

}  // namespace
}  // namespace quelt::cli
