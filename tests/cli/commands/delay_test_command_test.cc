/*
 * Runs the delay test and the menu's test command against a local engine double and a seeded
 * account. It checks what is printed, what is logged, and what ends up stored as node delays.
 * Environment guards make the double pause, exit or print extra output. Each case checks how the
 * command treats the engine it finds or starts: an engine it starts is stopped again, and one that
 * was already answering is left running.
 */
#include "cli/commands/delay_test_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_fixture.h"
#include "cli/commands/delay_test_engine.h"
#include "cli/commands/node_delays.h"
#include "cli/engine/api_health.h"
#include "cli/engine/engine_hint.h"
#include "cli/engine/standby_start.h"
#include "engine_of_an_earlier_run.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace quelt::cli {
namespace {

using testing::LogCapture;

// Keeps the stored order, so a test can compare the row order of stored records directly.
std::vector<std::string> names_of(const std::vector<NodeDelayRecord>& records) {
  std::vector<std::string> names;
  for (const NodeDelayRecord& record : records) names.push_back(record.name);
  return names;
}

// mihomo's last words when its mixed port is taken.
constexpr std::string_view kFatalLine =
    "level=fatal msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: "
    "address already in use\"";

class DelayTestCommandTest : public AccountFixture {
 protected:
  // Default options use the command's real sleep, poll interval and deadline.
  Printed run(const DelayTestOptions& options = {}) {
    return printed_by([&] { run_delay_test(*core_, data_dir(), settings_, options); });
  }
  Printed test_command() {
    return printed_by([&] { cmd_test(*core_, data_dir(), settings_); });
  }
  // The menu's test of nodes A and B, with a delay of A stored before.
  Printed test_over_stored_delays() {
    config_.nodes_json = local_nodes({{"A", true}, {"B", true}});
    // Seeds one stored delay so that a run which measures nothing can be seen to leave it
    // unchanged.
    config_.node_delays = kStoredDelays;
    seed();
    return test_command();
  }
  bool stored_delays_kept() const {
    return CliConfig::load(data_dir()).node_delays == kStoredDelays;
  }

  static constexpr std::string_view kStoredDelays = R"([["A",42]])";
};

TEST_F(DelayTestCommandTest, MeasuresRanksStoresAndStopsItsOwnEngine) {
  // D is given as false and is expected to time out, while A to C get measured delays.
  config_.nodes_json = local_nodes({{"A", true}, {"B", true}, {"C", true}, {"D", false}});
  seed();
  LogCapture logs;

  const Printed printed = run();

  EXPECT_EQ(printed.err, "");
  EXPECT_TRUE(printed.out.starts_with("\n  ⏱️  测试节点延迟...\n\n")) << printed.out;
  EXPECT_NE(printed.out.find("    D ... 超时\n"), std::string::npos) << printed.out;
  // The timed-out D ranks last, after the three measured nodes.
  EXPECT_TRUE(printed.out.ends_with("   4. D" + std::string(29, ' ') + "  超时\n")) << printed.out;
  const std::vector<NodeDelayRecord> stored =
      read_node_delays(CliConfig::load(data_dir()).node_delays);
  ASSERT_EQ(names_of(stored), (std::vector<std::string>{"A", "B", "C", "D"}));
  // Stored records keep the input node order A to D, not the ranking order.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(stored[i].delay_ms.has_value()) << i;
  EXPECT_FALSE(stored[3].delay_ms.has_value());
  EXPECT_TRUE(logs.contains("[测速] 完成: 总=4个, 成功=3个, 超时=1个"));
  // The standby engine came from this test and is gone again.
  EXPECT_FALSE(engine_process_left());
}

TEST_F(DelayTestCommandTest, AnEngineAlreadyAnsweringIsUsedAndLeftAlone) {
  config_.nodes_json = local_nodes({{"A", true}});
  seed();
  ::testing::internal::CaptureStdout();
  // Stdout is captured only to keep the standby engine's start-up output out of the run's printed
  // text.
  ASSERT_TRUE(start_cli_standby_engine(*core_, data_dir(), engine_options()));
  ::testing::internal::GetCapturedStdout();
  // The engine must answer before the run, so the run finds it already up instead of starting one.
  ASSERT_TRUE(api_health_check(data_dir(), config_.api_port));
  LogCapture logs;

  const Printed printed = run();

  EXPECT_NE(printed.out.find("    A ... "), std::string::npos) << printed.out;
  EXPECT_TRUE(logs.contains(fmt::format("[测速] 引擎状态: API端口={}在线=true", config_.api_port)));
  // The engine still answers after the run, so the command did not stop an engine it did not
  // start.
  EXPECT_TRUE(api_health_check(data_dir(), config_.api_port));
}

TEST_F(DelayTestCommandTest, RowsStillPendingAtTheDeadlineCountAsTimedOut) {
  // The double holds back A's answer for 3000 ms, which is far longer than the zero deadline
  // below.
  testing::EnvGuard pause("ENGINE_DOUBLE_DELAY_PAUSE", "A=3000");
  config_.nodes_json = local_nodes({{"A", true}});
  seed();

  // A no-op sleep with a zero poll interval and a zero deadline makes the first check also the
  // last. A is still pending then.
  const Printed printed = run({.sleep = [](std::chrono::milliseconds) {},
                               .poll_interval = std::chrono::milliseconds(0),
                               .deadline = std::chrono::milliseconds(0)});

  // No progress line is printed for A, yet A is stored with a null delay, counted as timed out.
  EXPECT_EQ(printed.out.find("    A ... "), std::string::npos) << printed.out;
  EXPECT_EQ(CliConfig::load(data_dir()).node_delays, R"([["A",null]])");
}

TEST_F(DelayTestCommandTest, AnEngineThatDiesAtStartIsTriedOnceAndNothingIsTested) {
  // The double exits at once with code 1 and prints the fatal line, which the error message must
  // quote.
  testing::EnvGuard exits("ENGINE_DOUBLE_EXIT_CODE", "1");
  testing::EnvGuard last_words("ENGINE_DOUBLE_EXTRA_OUTPUT", kFatalLine);
  LogCapture logs;

  const Printed printed = test_over_stored_delays();

  EXPECT_EQ(printed.out, "\n  ⏱️  测试节点延迟...\n\n");
  EXPECT_EQ(printed.err, "    ❌ 引擎启动失败: " + std::string(kFatalLine) + "\n");
  // One series of launches, the first and its retries.
  EXPECT_EQ(logs.find("[mihomo] 启动: binary=").size(), 1u);
  // Nothing was measured, so the delay stored before stays unchanged.
  EXPECT_TRUE(stored_delays_kept());
  EXPECT_FALSE(engine_process_left());
}

// Another quelt-cli of this account restarted the engine with a secret this
// process cannot take: the user reads so, the nodes are not called dead, no
// engine is started beside that one, and the stored delays stay.
TEST_F(DelayTestCommandTest, AnEngineThatRefusesThisProcessIsSaidSoAndNothingTimesOut) {
  const EngineOfAnEarlierRun earlier(env_.data_dir());
  ASSERT_TRUE(earlier.started());
  earlier.refuse_this_process();
  LogCapture logs;

  const Printed printed = test_over_stored_delays();

  EXPECT_EQ(printed.out, "\n  ⏱️  测试节点延迟...\n\n");
  EXPECT_EQ(printed.err, kEngineRestartedElsewhere);
  EXPECT_TRUE(logs.find("[mihomo] 启动: binary=").empty());
  EXPECT_TRUE(stored_delays_kept());
}

TEST_F(DelayTestCommandTest, WithoutAnEngineItSaysWhereToPutOneAndTestsNothing) {
  config_.nodes_json = local_nodes({{"A", true}});
  // With no binary path and an empty search list, no engine binary can be found.
  config_.binary_path = std::nullopt;
  seed();
  LogCapture logs;

  const Printed printed = run({.search = {}});

  EXPECT_EQ(printed.out, "\n  ⏱️  测试节点延迟...\n\n");
  EXPECT_EQ(printed.err, engine_missing_hint(std::nullopt, data_dir(), {}));
  EXPECT_TRUE(logs.contains("[测速] 待机引擎启动失败: 找不到 mihomo 二进制文件"));
  EXPECT_TRUE(logs.find("[mihomo] 启动: binary=").empty());
  // No delays were stored before, and none are stored now, because the test never started.
  EXPECT_EQ(CliConfig::load(data_dir()).node_delays, std::nullopt);
}

TEST_F(DelayTestCommandTest, SwitchedOffKeepsTheStoredDelays) {
  config_.nodes_json = local_nodes({{"A", true}});
  config_.node_delays = R"([["A",42]])";
  seed();
  // Switching the test off in settings makes both entry points return before measuring, each with
  // its own message.
  settings_.delay_test.enabled = false;

  EXPECT_EQ(run().out, "\n  ⏱️  测速已在配置中关闭\n\n");
  EXPECT_EQ(test_command().out, "\n  ℹ️  批量测速已被服务端禁用\n");
  EXPECT_EQ(CliConfig::load(data_dir()).node_delays, R"([["A",42]])");
}

TEST_F(DelayTestCommandTest, TheCommandRefusesWithoutUsableNodes) {
  struct Row {
    std::optional<std::string> nodes_json;
    std::string err;
  };
  // A missing value, whitespace and an empty array all count as no cached nodes. A truncated array
  // is reported as corrupt, with the parser's message.
  const Row rows[] = {
      {std::nullopt, "  ❌ 没有缓存的节点\n"},
      {" \n ", "  ❌ 没有缓存的节点\n"},
      {"[]", "  ❌ 没有缓存的节点\n"},
      {"[1", "  ❌ 节点数据损坏: EOF while parsing a list at line 1 column 2，请刷新订阅后重试\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    config_.nodes_json = row.nodes_json;
    // Each row is seeded again, so one row's nodes cannot carry over into the next row's check.
    seed();
    const Printed printed = test_command();
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, row.err);
  }
  // Without nodes the test itself prints nothing.
  config_.nodes_json = std::nullopt;
  seed();
  EXPECT_EQ(run().out, "");
}

}  // namespace
}  // namespace quelt::cli
