#include "cli/engine/engine_stop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_config.h"
#include "cli/commands/menu_engine_stop.h"
#include "cli/engine/engine_process.h"
#include "cli/shell/proxy_marker.h"
#include "engine/root_engine_record.h"
#include "engine_of_an_earlier_run.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/fake_path.h"
#include "support/foreign_account.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::TempDir;

// Fakes for pgrep and pkill that log their arguments. The engine
// "/opt/q/mihomo" (PID 4242) is "running" until the file "gone" exists;
// pkill creates it for the signal the engine gives in to.
class EngineStopTest : public ::testing::Test {
 protected:
  enum class GivesInTo { Nothing, Term, Kill };

  EngineStopTest() { use_binary("/opt/q/mihomo"); }

  void use_binary(const std::string& binary) {
    CliConfig config;
    config.binary_path = binary;
    ASSERT_TRUE(config.save(data_.path()));
  }

  void fake_engine(bool running, GivesInTo gives_in) {
    const std::string log = (dir_ / "calls").string();
    const std::string gone = (dir_ / "gone").string();
    if (!running) testing::write_text_file(dir_ / "gone", "");
    fakes_.add_script("pgrep", "#!/bin/sh\necho \"pgrep $*\" >> " + log + "\n[ -e " + gone +
                                   " ] && exit 1\necho 4242\nexit 0\n");
    std::string pkill = "#!/bin/sh\necho \"pkill $*\" >> " + log + "\n";
    if (gives_in == GivesInTo::Term) pkill += "[ \"$1\" = -9 ] || touch " + gone + "\n";
    if (gives_in == GivesInTo::Kill) pkill += "[ \"$1\" = -9 ] && touch " + gone + "\n";
    fakes_.add_script("pkill", pkill);
    fakes_.add_script("sudo", "#!/bin/sh\necho \"sudo $*\" >> " + log + "\nexit 1\n");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(dir_ / "calls")) return lines;
    std::string text = testing::read_text_file(dir_ / "calls");
    for (std::size_t pos = 0; pos < text.size();) {
      const auto end = text.find('\n', pos);
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  std::size_t count(std::string_view call) const {
    const auto all = calls();
    return std::count(all.begin(), all.end(), std::string(call));
  }

  EngineStopOptions options() {
    return {.search = {}, .sleep = [this](std::chrono::milliseconds pause) { slept_ += pause; }};
  }

  // A process standing in for the recorded root engine of `binary`.
  engine::RootEngineLaunch record_root_engine(const process::Child& child) {
    const auto launch = engine::observe_root_launch(child.pid());
    EXPECT_TRUE(launch);
    std::filesystem::create_directories(data_ / "mihomo");
    EXPECT_TRUE(engine::write_root_launch_record(data_ / "mihomo", *launch));
    return *launch;
  }

  // A run as root acts for the account that ran sudo.
  testing::EnvGuard sudo_uid_{"SUDO_UID", "1234"};
  const std::string uid_ = process::real_uid() == 0 ? "1234" : std::to_string(process::real_uid());
  const std::string pgrep_ = "pgrep -u " + uid_ + " -f ^/opt/q/mihomo( |$)";
  const std::string pkill_ = "pkill -u " + uid_ + " -f ^/opt/q/mihomo( |$)";
  const std::string pkill9_ = "pkill -9 -u " + uid_ + " -f ^/opt/q/mihomo( |$)";
  TempDir dir_;
  TempDir data_;
  testing::FakePath fakes_;
  std::chrono::milliseconds slept_{0};
};

TEST_F(EngineStopTest, NoEngineMeansNothingIsSignalled) {
  fake_engine(false, GivesInTo::Nothing);
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  EXPECT_EQ(calls(), std::vector<std::string>{pgrep_});
}

// Run as root without sudo, root's processes of the path that no record of
// ours names may be a system service run from the same file or another
// account's TUN engine: they are never signalled nor reported as a failure,
// only named in the log.
TEST_F(EngineStopTest, AsPlainRootProcessesWithoutARecordAreLeftAloneAndTheStopSucceeds) {
  EngineStopOptions as_root = options();
  as_root.invoking_uid = 0;
  const std::string look = "pgrep -u 0 -f ^/opt/q/mihomo( |$)";

  fake_engine(true, GivesInTo::Term);
  testing::LogCapture logs;
  EXPECT_TRUE(stop_background_engine(data_.path(), as_root).has_value());
  EXPECT_EQ(calls(), std::vector<std::string>{look});
  EXPECT_TRUE(logs.contains(
      "INFO quelt_cli::commands: [引擎] 以 root 运行: /opt/q/mihomo 的 root 进程 PID=4242 "
      "无本程序的启动记录（可能是系统服务或其他账户的引擎），未发送信号"));

  // Without pgrep there is nothing to name; the stop still succeeds.
  std::filesystem::remove(fakes_.dir() / "pgrep");
  testing::EnvGuard only_fakes("PATH", fakes_.dir().string());
  EXPECT_TRUE(stop_background_engine(data_.path(), as_root).has_value());
  EXPECT_EQ(count("pkill -u 0 -f ^/opt/q/mihomo( |$)"), 0u);
}

TEST_F(EngineStopTest, WithoutAKnownBinaryNoProcessIsLookedForByName) {
  fake_engine(true, GivesInTo::Nothing);
  use_binary("  ");
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST_F(EngineStopTest, AnEngineThatEndsOnSigtermNeverGetsMinus9) {
  fake_engine(true, GivesInTo::Term);
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  EXPECT_EQ(calls(), (std::vector<std::string>{pgrep_, pkill_, pgrep_}));
}

TEST_F(EngineStopTest, AnEngineThatIgnoresSigtermGetsMinus9AfterTwoSeconds) {
  fake_engine(true, GivesInTo::Kill);
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  EXPECT_EQ(count(pkill9_), 1u);
  EXPECT_EQ(count(pgrep_), 1u + 21u + 1u);
  EXPECT_EQ(slept_, std::chrono::milliseconds(2000));
}

TEST_F(EngineStopTest, AnEngineThatSurvivesEverythingGivesTheManualCommandWithItsPid) {
  fake_engine(true, GivesInTo::Nothing);
  testing::LogCapture logs;
  const auto stopped = stop_background_engine(data_.path(), options());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().manual_kill_command, "sudo kill 4242");
  EXPECT_EQ(count("sudo -n " + pkill_), 0u);
  EXPECT_EQ(slept_, std::chrono::milliseconds(4000));
  EXPECT_TRUE(
      logs.contains("ERROR quelt_cli::commands: [引擎] kill 后引擎进程仍在（pattern=^/opt/q/"
                    "mihomo( |$)），需要 root 权限"));
}

TEST_F(EngineStopTest, WithoutPgrepTheStopIsTakenOnTrustWithAWarning) {
  fake_engine(true, GivesInTo::Nothing);
  std::filesystem::remove(fakes_.dir() / "pgrep");
  testing::EnvGuard only_fakes("PATH", fakes_.dir().string());
  testing::LogCapture logs;
  EXPECT_TRUE(stop_background_engine(data_.path().string() + "/", options()).has_value());
  EXPECT_EQ(calls(), std::vector<std::string>{pkill_});
  EXPECT_EQ(slept_, std::chrono::milliseconds(0));
  EXPECT_TRUE(
      logs.contains("WARN quelt_cli::commands: [引擎] pgrep 不可用，无法验证引擎进程是否已退出"));
}

TEST_F(EngineStopTest, TheRecordedRootEngineIsEndedByItsPidAndForgotten) {
  fake_engine(false, GivesInTo::Nothing);
  // As sudo would: the rest of the command, run as this account.
  fakes_.add_script("sudo", "#!/bin/sh\nshift; exec \"$@\"\n");
  auto root = process::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(root);
  use_binary("/bin/sleep");
  record_root_engine(*root);
  std::filesystem::create_directories(data_ / "xray");

  // Real pauses: the signalled process needs a moment to end.
  const EngineStopOptions pausing{.search = {}, .sleep = [](std::chrono::milliseconds pause) {
                                    std::this_thread::sleep_for(pause);
                                  }};
  EXPECT_TRUE(stop_background_engine(data_.path(), pausing).has_value());
  const auto ended = root->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal(), SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(data_ / "mihomo/mihomo-root.launch"));
  EXPECT_EQ(testing::read_text_file(data_ / "mihomo/mihomo.stop"), "stop");
  EXPECT_EQ(testing::read_text_file(data_ / "xray/xray.stop"), "stop");
}

TEST_F(EngineStopTest, ARootEngineThatSurvivesIsNamedByPidAndARecordOfAReusedPidIsDropped) {
  fake_engine(false, GivesInTo::Nothing);
  fakes_.add_script("sudo", "#!/bin/sh\nshift; exec \"$@\"\n");
  auto root =
      process::spawn({"/bin/sh", "-c", "trap '' TERM; echo ignoring; while :; do sleep 1; done"},
                     {.stdout_mode = process::Stdio::pipe()});
  ASSERT_TRUE(root);
  // A TERM before the shell has set its trap would end it.
  auto out = root->take_stdout();
  ASSERT_TRUE(out);
  const auto line = out->read_line();
  ASSERT_TRUE(line && *line == "ignoring\n");
  use_binary("/bin/sh");
  const auto launch = record_root_engine(*root);

  const auto stopped = stop_background_engine(data_.path(), options());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().manual_kill_command, fmt::format("sudo kill {}", root->pid()));
  EXPECT_EQ(slept_, std::chrono::milliseconds(3000));
  EXPECT_TRUE(std::filesystem::exists(data_ / "mihomo/mihomo-root.launch"));

  // The same PID with another start time is another process: never signalled.
  ASSERT_TRUE(engine::write_root_launch_record(
      data_ / "mihomo", {.pid = launch.pid, .start_ticks = launch.start_ticks + 1}));
  fakes_.add_script("sudo", "#!/bin/sh\nexit 1\n");
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  EXPECT_FALSE(std::filesystem::exists(data_ / "mihomo/mihomo-root.launch"));
  EXPECT_FALSE(root->try_wait().value().has_value());
  (void)root->kill(SIGKILL);
}

TEST(EngineStopFiles, OnePerEngineKindWhateverTheTrailingSlash) {
  const std::vector<std::filesystem::path> expected = {
      "/d/mihomo/mihomo.stop", "/d/sing-box/sing-box.stop", "/d/xray/xray.stop"};
  EXPECT_EQ(engine_stop_files("/d"), expected);
  EXPECT_EQ(engine_stop_files("/d//"), expected);
}

class FailingCore : public CoreEngineStop {
 public:
  std::expected<void, CoreError> stop_engine() override {
    return std::unexpected(CoreError::with_params("engine_stop_failed", {"x"}));
  }
  void stop_standby_engine() override {}
};

TEST_F(EngineStopTest, RollbackReportsWhatItCouldNotStopAndAlwaysDropsTheMarker) {
  fake_engine(true, GivesInTo::Nothing);
  testing::write_text_file(data_ / ".proxy-port", "7890");
  FailingCore core;
  testing::LogCapture logs;
  ::testing::internal::CaptureStderr();
  rollback_engine_stop(core, data_.path(), options());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  ⚠️  引擎进程未能停止，请手动执行: sudo kill 4242\n");
  EXPECT_TRUE(
      logs.contains("WARN quelt_cli::commands: [引擎] 回滚 engine_stop 失败（以 kill 验证为准）: "
                    "engine_stop_failed[x]"));
  EXPECT_FALSE(std::filesystem::exists(data_ / ".proxy-port"));
}

}  // namespace
}  // namespace quelt::cli

namespace quelt::cli {
namespace {

class IdleCore : public CoreEngineStop {
 public:
  std::expected<void, CoreError> stop_engine() override { return {}; }
  void stop_standby_engine() override {}
};

// Run under sudo, with root's own engine from the very same path (a shared
// /usr/local/bin/mihomo run by a system service): every way the front end
// stops the engine ends the engine of the account that ran sudo and leaves
// root's running.
TEST(RootsEngine, SurvivesEveryStopUnderSudoWhileTheInvokingAccountsEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a program as another account needs root";
  testing::EnvGuard sudo_uid{"SUDO_UID", std::to_string(testing::kForeignUid)};
  TempDir bin;
  TempDir data;
  testing::open_to_other_accounts(bin.path());
  const auto engine = bin / "mihomo";
  std::filesystem::copy_file("/bin/sleep", engine);
  CliConfig config;
  config.binary_path = engine.string();
  ASSERT_TRUE(config.save(data.path()));

  IdleCore core;
  const EngineStopOptions options{.search = {}, .sleep = [](std::chrono::milliseconds) {}};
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
  auto roots = process::spawn({engine.string(), "600"}, {.stdout_mode = process::Stdio::null()});
  ASSERT_TRUE(roots);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ForeignProcess ours({engine.string(), "600"});
    ASSERT_TRUE(ours.available());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    row.stop();
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(testing::eventually([&] { return !ours.running(); }));
    EXPECT_EQ(*roots->try_wait(), std::nullopt);
  }
  (void)roots->kill(SIGKILL);
}

}  // namespace
}  // namespace quelt::cli
