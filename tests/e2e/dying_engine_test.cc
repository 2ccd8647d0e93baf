// A new user whose engine dies at every start (it prints mihomo's fatal
// bind line and exits 1): quelt-cli on a pseudo-terminal, against the stage
// of the demo, through login, the delay test and connect.
// Each reports the engine's own reason once, after retries that say what
// they do, and no wait runs into its full budget.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kStepWait{240};
constexpr std::string_view kFatalLine =
    "time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"Start Mixed(http+socks) server error: "
    "listen tcp 127.0.0.1:7890: bind: address already in use\"";

// A row that says the same thing twice around a colon: "X: X".
bool repeats_itself(std::string_view row) {
  for (std::size_t at = row.find(": "); at != std::string_view::npos;
       at = row.find(": ", at + 1)) {
    const std::string_view right = row.substr(at + 2);
    if (!right.empty() && row.substr(0, at).ends_with(right)) return true;
  }
  return false;
}

class DyingEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = DemoStage::create({.cli = QUELT_CLI_PROGRAM, .engine = ENGINE_DOUBLE_PATH});
    ASSERT_TRUE(made.has_value()) << made.error();
    stage_ = std::move(*made);
    auto env = stage_->program_env();
    // Inherited by every engine the program starts.
    env.emplace_back("ENGINE_DOUBLE_EXIT_CODE", "1");
    env.emplace_back("ENGINE_DOUBLE_EXTRA_OUTPUT", std::string(kFatalLine));
    session_ = std::make_unique<ScreenSession>(std::vector<std::string>{stage_->cli().string()},
                                               std::move(env));
    ASSERT_TRUE(session_->started());
    ASSERT_TRUE(session_->wait_for_text("主菜单"));
  }

  void answer(std::string_view prompt, std::string_view text) {
    ASSERT_TRUE(session_->wait_for_text(prompt)) << session_->screen();
    session_->type(std::string(text) + "\r");
  }

  // The rows of one step, through its next report of the engine's reason:
  // the reason is there, after retries that said what they did, and no wait
  // before it ran into its budget.
  void expect_reason_reported(std::string_view step) {
    SCOPED_TRACE(step);
    const std::string shown_before = session_->screen();
    std::size_t before = 0;
    for (std::size_t at = shown_before.find(reason()); at != std::string::npos;
         at = shown_before.find(reason(), at + 1)) {
      ++before;
    }
    ASSERT_TRUE(session_->wait_for_count(reason(), before + 1, kStepWait)) << session_->screen();
    const std::vector<std::string> rows = session_->take_new_rows(reason());
    const auto says = [](const std::string& row) { return row.find(reason()) != std::string::npos; };
    const auto reported = std::ranges::find_if(rows, says);
    ASSERT_NE(reported, rows.end());
    const auto retry = std::ranges::find_if(
        rows, [](const std::string& row) { return row.find("次重试...") != std::string::npos; });
    EXPECT_LT(retry, reported) << "no retry was shown before the reason";
    for (const std::string& row : rows) {
      EXPECT_EQ(row.find("未就绪"), std::string::npos) << row;
      EXPECT_FALSE(repeats_itself(row)) << row;
    }
  }

  // The reason line is wider than the terminal: its start names it.
  static std::string reason() {
    return "❌ 引擎启动失败: " + std::string(kFatalLine.substr(0, 40));
  }

  std::unique_ptr<DemoStage> stage_;
  std::unique_ptr<ScreenSession> session_;
};

TEST_F(DyingEngine, LoginTheDelayTestAndConnectEachReportTheEnginesReason) {
  ASSERT_TRUE(session_->choose("登录"));
  answer("邮箱", DemoStage::kEmail);
  answer("密码", DemoStage::kPassword);
  expect_reason_reported("login");
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kStepWait)) << session_->screen();

  ASSERT_TRUE(session_->choose("测速", kStepWait));
  expect_reason_reported("delay test");
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kStepWait)) << session_->screen();

  for (std::string_view label : {"连接代理", "否 (系统代理模式)", "规则模式"}) {
    ASSERT_TRUE(session_->choose(label, kStepWait)) << label;
  }
  // The node is chosen by hand: an automatic choice would first test delays.
  ASSERT_TRUE(session_->choose(stage_->node_names().front(), kStepWait)) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("启动引擎...", kStepWait)) << session_->screen();
  (void)session_->take_new_rows("启动引擎...");
  expect_reason_reported("connect");
  for (const std::string& row : session_->take_new_rows()) EXPECT_FALSE(repeats_itself(row)) << row;
}

}  // namespace
}  // namespace quelt::demo
