// Ctrl+C once a connect has started its engine, against the stage of the
// demo. The clean-up and the connect agree on one outcome: either the
// connection was recorded first and stands (its engine runs, the store says
// connected, the marker names the port the page comes through), or the
// clean-up ended the engine and the connect recorded nothing, wrote no
// marker and said nothing of a chosen node or of how to use the proxy.
// Never a marker, nor a store saying connected, with no engine of the home
// running: a shell with the wrapper would export a proxy nobody serves.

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
#include "support/proxied_get.h"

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

class CtrlCAfterEngineStart : public StageRoad,
                              public ::testing::WithParamInterface<ConnectInterruption> {
 protected:
  std::filesystem::path engine_dir() const { return stage_->data_dir() / "mihomo"; }

  std::size_t home_engines() const {
    const std::uint32_t uid = ::geteuid();
    return engine::processes_launched_for(engine_dir(), {&uid, 1}).value().size();
  }
};

TEST_P(CtrlCAfterEngineStart, LeavesAConnectionWithItsEngineOrNoneAtAll) {
  const ConnectInterruption& at = GetParam();
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kConnectRoadWait)) << session_->screen();
  quit("退出");

  start(at.engine_env);
  const std::string_view labels[] = {"连接代理", "否 (系统代理模式)", "规则模式",
                                     stage_->node_names()[0]};
  for (const std::string_view label : labels) {
    ASSERT_TRUE(session_->choose(label, kConnectRoadWait)) << label << "\n" << session_->screen();
  }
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
  const bool engine_runs = home_engines() == 1;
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

}  // namespace
}  // namespace quelt::demo
