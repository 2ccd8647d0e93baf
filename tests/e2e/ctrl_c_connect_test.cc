// Ctrl+C once a connect has started its engine, against the stage of the
// demo. The clean-up and the connect agree on one outcome: either the
// connection was recorded first and stands (its engine runs, the store says
// connected, the marker names the port the page comes through), or the
// clean-up ended the engine and the connect recorded nothing, wrote no
// marker and said nothing of a chosen node or of how to use the proxy.
// Never a marker, nor a store saying connected, with no engine of the home
// running: a shell with the wrapper would export a proxy nobody serves.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/cli_config.h"
#include "cli/shell/proxy_marker.h"
#include "e2e/demo_stage.h"
#include "e2e/process_sweep.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "engine/launched_processes.h"
#include "support/eventually.h"
#include "support/open_hold.h"
#include "support/proxied_get.h"
#include "support/temp_dir.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kConnectRoadWait{120};
// Bounds only a hang: an ended engine's log watchdog goes within 2 s.
constexpr std::chrono::seconds kConnectLeftoverWait{30};
constexpr std::string_view kConnectStarted = "  ✅ 引擎启动成功";
constexpr std::string_view kConnectNodeChosen = "  ✅ 已选择";
// The last line of the hint, written after the marker.
constexpr std::string_view kConnectHintEnd = "shell-init";
constexpr std::string_view kConnectCleaning = "正在清理后台引擎";

// How the interrupted connect must end.
enum class ConnectOutcome {
  Kept,   // its connection was recorded before the clean-up began
  Ended,  // the clean-up began first
  Either  // Ctrl+C races the recording
};

struct ConnectInterruption {
  std::string name;
  // The engine's knobs for this connect.
  std::vector<std::pair<std::string, std::string>> engine_env;
  // Ctrl+C once this is on the screen.
  std::string_view shown;
  ConnectOutcome outcome;
};

void PrintTo(const ConnectInterruption& at, std::ostream* out) { *out << at.name; }

std::string connect_interruption_name(const ::testing::TestParamInfo<ConnectInterruption>& info) {
  return info.param.name;
}

class ConnectRoad : public StageRoad {
 protected:
  std::filesystem::path engine_dir() const { return stage_->data_dir() / "mihomo"; }

  std::vector<engine::LaunchedProcess> home_engines() const {
    const std::uint32_t uid = ::geteuid();
    return engine::processes_launched_for(engine_dir(), {&uid, 1}).value();
  }

  // Logs in from the menu and quits.
  void log_in() {
    start();
    type_login();
    ASSERT_TRUE(session_->wait_for_text("> 连接代理", kConnectRoadWait)) << session_->screen();
    quit("退出");
  }

  // Starts the program again (its engines with `engine_env`) and connects
  // in system-proxy mode, by rules, to the stage's first node.
  void connect(const std::vector<std::pair<std::string, std::string>>& engine_env) {
    start(engine_env);
    const std::string_view labels[] = {"连接代理", "否 (系统代理模式)", "规则模式",
                                       stage_->node_names()[0]};
    for (const std::string_view label : labels) {
      ASSERT_TRUE(session_->choose(label, kConnectRoadWait)) << label << "\n" << session_->screen();
    }
  }
};

class CtrlCAfterEngineStart : public ConnectRoad,
                              public ::testing::WithParamInterface<ConnectInterruption> {};

TEST_P(CtrlCAfterEngineStart, LeavesAConnectionWithItsEngineOrNoneAtAll) {
  const ConnectInterruption& at = GetParam();
  ASSERT_NO_FATAL_FAILURE(log_in());
  ASSERT_NO_FATAL_FAILURE(connect(at.engine_env));
  ASSERT_TRUE(session_->wait_for_text(at.shown, kConnectRoadWait)) << session_->screen();
  session_->type("\x03");
  const auto status = session_->wait_exit(kConnectRoadWait);
  ASSERT_TRUE(status.has_value()) << session_->screen();
  EXPECT_EQ(status->code(), 130) << session_->screen();
  const std::string output = session_->output();
  const std::size_t cleaning = output.find(kConnectCleaning);
  ASSERT_NE(cleaning, std::string::npos) << session_->screen();
  EXPECT_NE(output.find("  已退出", cleaning), std::string::npos) << session_->screen();
  EXPECT_EQ(output.find("清理超时", cleaning), std::string::npos) << session_->screen();

  // The clean-up has finished: an engine it ended is gone.
  const bool engine_runs = home_engines().size() == 1;
  const cli::CliConfig stored = cli::CliConfig::load(stage_->data_dir());
  // The file itself: a read of the marker removes one whose port is dead.
  const bool marker_written = std::filesystem::exists(cli::proxy_marker_path(stage_->data_dir()));
  ::testing::Test::RecordProperty("kept", engine_runs ? "yes" : "no");
  EXPECT_TRUE(engine_runs || !marker_written) << "a marker with no engine: " << session_->screen();
  EXPECT_TRUE(engine_runs || !stored.connected) << "connected with no engine";
  if (at.outcome != ConnectOutcome::Either) {
    EXPECT_EQ(engine_runs, at.outcome == ConnectOutcome::Kept) << session_->screen();
  }

  if (engine_runs) {
    EXPECT_TRUE(stored.connected);
    const auto marker = cli::read_proxy_marker(stage_->data_dir());
    ASSERT_EQ(marker, stored.port);
    const auto page =
        testing::proxied_get(stage_->page_url(), "http://127.0.0.1:" + std::to_string(*marker));
    ASSERT_TRUE(page.has_value()) << page.error().message;
    EXPECT_EQ(page->body, DemoStage::kPageText);
    return;
  }
  EXPECT_EQ(output.find(kConnectNodeChosen), std::string::npos) << session_->screen();
  EXPECT_EQ(output.find(kConnectHintEnd), std::string::npos) << session_->screen();
  const bool nothing_left = testing::eventually([&] { return stage_->running_processes().empty(); },
                                                kConnectLeftoverWait);
  std::vector<std::string> left;
  for (const pid_t pid : stage_->running_processes()) left.push_back(describe_process(pid));
  EXPECT_TRUE(nothing_left) << "still running: " << ::testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CtrlCAfterEngineStart,
    ::testing::Values(
        // As soon as the start is said: the recording may come first or not.
        ConnectInterruption{"AsTheStartIsSaid", {}, kConnectStarted, ConnectOutcome::Either},
        // While the engine holds the choice of the node, before anything is
        // recorded; the clean-up ends the engine under the request.
        ConnectInterruption{"WhileTheNodeIsChosen",
                            {{"ENGINE_DOUBLE_ANSWER_PAUSE", "PUT /proxies/PROXY=3600000"}},
                            kConnectStarted,
                            ConnectOutcome::Ended},
        // Once the hint is shown, the connection recorded and its marker
        // written; the closing health check of the node (the stage's first,
        // chosen above) is held.
        ConnectInterruption{"AfterTheHint",
                            {{"ENGINE_DOUBLE_DELAY_PAUSE", "local-a=3600000"}},
                            kConnectHintEnd,
                            ConnectOutcome::Kept}),
    connect_interruption_name);

// Ctrl+C while the connect records its connection on a disk that does not
// answer (its read of the store held): the save holds the spawn gate the
// clean-up shuts, yet the watchdog reports what is left at its limit, or a
// second Ctrl+C ends the program at once. Nothing was recorded: no marker,
// no store saying connected, and the report names the engine left running.
struct PressesWhileSaving {
  std::string name;
  bool second_press;
  // The lines that end the program.
  std::string_view ending;
};

void PrintTo(const PressesWhileSaving& at, std::ostream* out) { *out << at.name; }

class CtrlCWhileTheConnectSaves : public ConnectRoad,
                                  public ::testing::WithParamInterface<PressesWhileSaving> {};

TEST_P(CtrlCWhileTheConnectSaves, EndsInTimeRecordingNothing) {
  const PressesWhileSaving& at = GetParam();
  ASSERT_NO_FATAL_FAILURE(log_in());
  auto hold = testing::OpenHold::watch(cli::cli_config_path(stage_->data_dir()));
  if (!hold) GTEST_SKIP() << "opens cannot be held here: " << hold.error();

  // The connect waits for its node's choice until the store is watched.
  const std::filesystem::path release = stage_->data_dir().parent_path() / "node-choice-answered";
  ASSERT_NO_FATAL_FAILURE(
      connect({{"ENGINE_DOUBLE_ANSWER_HOLD", "PUT /proxies/PROXY=" + release.string()}}));
  ASSERT_TRUE(session_->wait_for_text(kConnectStarted, kConnectRoadWait)) << session_->screen();
  (*hold)->hold_thread(session_->pid());
  testing::write_text_file(release, "");
  ASSERT_TRUE((*hold)->wait_held(kConnectRoadWait)) << "no save held\n" << session_->screen();

  const auto pressed = std::chrono::steady_clock::now();
  session_->type("\x03");
  if (at.second_press) {
    ASSERT_TRUE(session_->wait_for_text(kConnectCleaning, kConnectRoadWait)) << session_->screen();
    session_->type("\x03");
  }
  const auto status = session_->wait_exit(kConnectRoadWait);
  ASSERT_TRUE(status.has_value()) << session_->screen();
  ::testing::Test::RecordProperty(
      "ms_to_exit", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - pressed)
                                       .count()));
  EXPECT_EQ(status->code(), 130) << session_->screen();
  const std::string output = session_->output();
  const std::size_t cleaning = output.find(kConnectCleaning);
  ASSERT_NE(cleaning, std::string::npos) << session_->screen();
  const std::size_t ending = output.find(at.ending, cleaning);
  EXPECT_NE(ending, std::string::npos) << session_->screen();
  EXPECT_EQ(output.find("  已退出", cleaning), std::string::npos) << session_->screen();
  EXPECT_EQ(output.find(kConnectNodeChosen), std::string::npos) << session_->screen();
  hold->reset();

  const std::vector<engine::LaunchedProcess> engines = home_engines();
  ASSERT_EQ(engines.size(), 1u) << "the connect's engine runs on";
  EXPECT_NE(output.find(fmt::format("kill {}", engines.front().launch.pid), cleaning),
            std::string::npos)
      << session_->screen();
  EXPECT_FALSE(std::filesystem::exists(cli::proxy_marker_path(stage_->data_dir())));
  EXPECT_FALSE(cli::CliConfig::load(stage_->data_dir()).connected);
}

INSTANTIATE_TEST_SUITE_P(
    Presses, CtrlCWhileTheConnectSaves,
    ::testing::Values(PressesWhileSaving{"Once", false, "清理超时，后台引擎仍在运行"},
                      PressesWhileSaving{"Twice", true, "已强制退出，后台引擎可能仍在运行"}),
    [](const ::testing::TestParamInfo<PressesWhileSaving>& info) { return info.param.name; });

}  // namespace
}  // namespace quelt::demo
