/*
 * Tests stop_background_engine against fake pgrep, pkill and sudo scripts. It checks whether the
 * engine runs and signals it through "sudo -n pkill" and then plain pkill. It polls with pgrep and
 * escalates to -9. If the engine still survives, it writes "stop" files into the engine folders
 * and returns a manual kill command. engine_stop_files and rollback_engine_stop are covered too.
 * The fixture's sleep only adds pauses to slept_, so waits are counted rather than waited.
 */
#include "cli/engine_stop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/proxy_marker.h"
#include "support/env_guard.h"
#include "support/fake_path.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::TempDir;

// Fakes for pgrep, pkill and sudo that log their arguments. The engine is
// "running" until the file "gone" exists; pkill creates it for the signal
// the engine gives in to.
class EngineStopTest : public ::testing::Test {
 protected:
  // Selects which pkill call makes the fake create "gone", after which pgrep reports no process.
  enum class GivesInTo { Nothing, Term, Kill };

  // When `running` is false, "gone" exists from the start, so the first pgrep exits 1.
  void fake_engine(bool running, GivesInTo gives_in) {
    const std::string log = (dir_ / "calls").string();
    const std::string gone = (dir_ / "gone").string();
    if (!running) testing::write_text_file(dir_ / "gone", "");
    fakes_.add_script("pgrep", "#!/bin/sh\necho \"pgrep $*\" >> " + log + "\n[ -e " + gone +
                                   " ] && exit 1\nexit 0\n");
    std::string pkill = "#!/bin/sh\necho \"pkill $*\" >> " + log + "\n";
    // For Term, any pkill whose first argument is not -9 creates "gone". For Kill, only a -9 call
    // does.
    if (gives_in == GivesInTo::Term) pkill += "[ \"$1\" = -9 ] || touch " + gone + "\n";
    if (gives_in == GivesInTo::Kill) pkill += "[ \"$1\" = -9 ] && touch " + gone + "\n";
    fakes_.add_script("pkill", pkill);
    // The fake sudo logs its call and always exits 1, so the stop goes on to plain pkill.
    fakes_.add_script("sudo", "#!/bin/sh\necho \"sudo $*\" >> " + log + "\nexit 1\n");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(dir_ / "calls")) return lines;
    std::string text = testing::read_text_file(dir_ / "calls");
    // Each fake script appends one newline-terminated line per call, so each line is one call.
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

  // Adding instead of sleeping lets the tests assert the total wait, such as 2000 ms, without
  // spending it.
  EngineStopOptions options() {
    return {.search = {}, .sleep = [this](std::chrono::milliseconds pause) { slept_ += pause; }};
  }

  TempDir dir_;
  TempDir data_;
  testing::FakePath fakes_;
  std::chrono::milliseconds slept_{0};
};

TEST_F(EngineStopTest, NoEngineMeansNothingIsSignalled) {
  fake_engine(false, GivesInTo::Nothing);
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  EXPECT_EQ(calls(), std::vector<std::string>{"pgrep -x mihomo"});
}

TEST_F(EngineStopTest, AnEngineThatEndsOnSigtermNeverGetsMinus9) {
  fake_engine(true, GivesInTo::Term);
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  // The signal is tried through sudo -n first and then plainly. A single pgrep afterwards finds
  // the engine gone.
  const std::vector<std::string> expected = {"pgrep -x mihomo", "sudo -n pkill -x mihomo",
                                             "pkill -x mihomo", "pgrep -x mihomo"};
  EXPECT_EQ(calls(), expected);
}

TEST_F(EngineStopTest, AnEngineThatIgnoresSigtermGetsMinus9AfterTwoSeconds) {
  fake_engine(true, GivesInTo::Kill);
  EXPECT_TRUE(stop_background_engine(data_.path(), options()).has_value());
  EXPECT_EQ(count("sudo -n pkill -9 -x mihomo"), 1u);
  EXPECT_EQ(count("pkill -9 -x mihomo"), 1u);
  // One initial check, 21 checks while waiting out the SIGTERM, and one after -9.
  EXPECT_EQ(count("pgrep -x mihomo"), 1u + 21u + 1u);
  EXPECT_EQ(slept_, std::chrono::milliseconds(2000));
}

TEST_F(EngineStopTest, AnEngineThatSurvivesEverythingGivesTheManualCommand) {
  fake_engine(true, GivesInTo::Nothing);
  std::filesystem::create_directories(data_ / "mihomo");
  std::filesystem::create_directories(data_ / "xray");
  testing::LogCapture logs;
  const auto stopped = stop_background_engine(data_.path(), options());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().manual_kill_command, "sudo pkill -x 'mihomo'");
  // When nothing works, the verification spends 75 pgrep calls and 7000 ms before giving up.
  EXPECT_EQ(count("pgrep -x mihomo"), 75u);
  EXPECT_EQ(slept_, std::chrono::milliseconds(7000));
  // Stop files go only into engine folders that exist: mihomo and xray were created, and no
  // sing-box folder is made.
  EXPECT_EQ(testing::read_text_file(data_ / "mihomo/mihomo.stop"), "stop");
  EXPECT_EQ(testing::read_text_file(data_ / "xray/xray.stop"), "stop");
  EXPECT_FALSE(std::filesystem::exists(data_ / "sing-box"));
  EXPECT_TRUE(logs.contains(
      "ERROR quelt_cli::commands: [引擎] kill 后引擎进程仍在（pattern=mihomo），需要 root 权限"));
}

TEST_F(EngineStopTest, WithoutPgrepTheStopIsTakenOnTrustWithAWarning) {
  fake_engine(true, GivesInTo::Nothing);
  // With pgrep removed and PATH limited to the fakes, the exit cannot be checked, so nothing is
  // waited for and the stop is reported as done.
  std::filesystem::remove(fakes_.dir() / "pgrep");
  testing::EnvGuard only_fakes("PATH", fakes_.dir().string());
  std::filesystem::create_directories(data_ / "mihomo");
  testing::LogCapture logs;
  // A trailing "/" on the data directory names the same stop files.
  EXPECT_TRUE(stop_background_engine(data_.path().string() + "/", options()).has_value());
  const std::vector<std::string> expected = {"sudo -n pkill -x mihomo", "pkill -x mihomo"};
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(slept_, std::chrono::milliseconds(0));
  EXPECT_EQ(testing::read_text_file(data_ / "mihomo/mihomo.stop"), "stop");
  EXPECT_TRUE(
      logs.contains("WARN quelt_cli::commands: [引擎] pgrep 不可用，无法验证引擎进程是否已退出"));
}

// Lists one stop file per engine kind, whether or not its folder exists, and repeated trailing
// slashes do not change the paths.
TEST(EngineStopFiles, OnePerEngineKindWhateverTheTrailingSlash) {
  const std::vector<std::filesystem::path> expected = {
      "/d/mihomo/mihomo.stop", "/d/sing-box/sing-box.stop", "/d/xray/xray.stop"};
  EXPECT_EQ(engine_stop_files("/d"), expected);
  EXPECT_EQ(engine_stop_files("/d//"), expected);
}

// A core whose engine stop always fails with code "engine_stop_failed" and parameter "x", to drive
// the rollback's failure path.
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
  // The core's failure is only logged, and the kill verification decides the outcome. The engine
  // survives, so the manual command appears on stderr, and the .proxy-port marker is removed
  // anyway.
  rollback_engine_stop(core, data_.path(), options());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  ⚠️  引擎进程未能停止，请手动执行: sudo pkill -x 'mihomo'\n");
  EXPECT_TRUE(
      logs.contains("WARN quelt_cli::commands: [引擎] 回滚 engine_stop 失败（以 kill 验证为准）: "
                    "engine_stop_failed[x]"));
  EXPECT_FALSE(std::filesystem::exists(data_ / ".proxy-port"));
}

}  // namespace
}  // namespace quelt::cli
