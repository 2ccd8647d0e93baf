// A new user whose engine dies at every start (it prints mihomo's fatal
// bind line and exits 1): quelt-cli on a pseudo-terminal, against the stage
// of the demo, through login, the delay test and connect's automatic
// choice. Each action starts the engine for one series of retries, each
// retry said, then ends with the engine's own reason, said once: no second
// series for a later round or node, no node "超时" without a test, no node
// guessed from a test that never ran, no detail in its log form.
//
// A series holds five launches only where every engine is seen dead at the
// life check a second after its spawn; on a loaded machine an engine may
// still be starting then, and the series ends at that launch, in its
// control API wait. So the launches are checked against the retries the
// screen announced; the unit tests of the start fix the five.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/stage_road.h"
#include "support/recording_script.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kStepWait{240};
constexpr std::string_view kFatalLine =
    "time=\"2026-01-01T00:00:00Z\" level=fatal msg=\"Start Mixed(http+socks) server error: "
    "listen tcp 127.0.0.1:7890: bind: address already in use\"";
// The engine's start: the first launch and at most four retries.
constexpr std::size_t kLaunchesInOneSeries = 5;
// Details in the form the log keeps them, never for the user.
constexpr std::string_view kLogForms[] = {"port_in_use(",        "port_owned_by_other(",
                                          "engine_bind_failed(", "start_retries_exhausted(",
                                          "engine_start_failed", "owners=["};

// A row that says the same thing twice around a colon: "X: X".
bool repeats_itself(std::string_view row) {
  for (std::size_t at = row.find(": "); at != std::string_view::npos;
       at = row.find(": ", at + 1)) {
    const std::string_view right = row.substr(at + 2);
    if (!right.empty() && row.substr(0, at).ends_with(right)) return true;
  }
  return false;
}

// The launch each retry row announces ("…，第 N/5 次重试..."), in the rows'
// order; 0 for a retry row that names none.
std::vector<std::size_t> announced_launches(const std::vector<std::string>& rows) {
  const std::string tail = fmt::format("/{} 次重试...", kLaunchesInOneSeries);
  constexpr std::string_view kHead = "第 ";
  std::vector<std::size_t> launches;
  for (const std::string& row : rows) {
    const std::size_t end = row.find(tail);
    if (end == std::string::npos) continue;
    const std::size_t head = row.rfind(kHead, end);
    std::size_t number = 0;
    if (head != std::string::npos) {
      const char* first = row.data() + head + kHead.size();
      std::from_chars(first, row.data() + end, number);
    }
    launches.push_back(number);
  }
  return launches;
}

class DyingEngine : public StageRoad {
 protected:
  void SetUp() override {
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    // The engine the program finds records each of its runs, then is the
    // stand-in engine.
    std::filesystem::remove(stage_->engine_path());
    engine_ = std::make_unique<testing::RecordingScript>(
        stage_->engine_path().parent_path(), stage_->engine_path().filename().string(),
        "exec '" + std::string(ENGINE_DOUBLE_PATH) + "' \"$@\"");
    // Inherited by every engine the program starts.
    start({{"ENGINE_DOUBLE_EXIT_CODE", "1"},
           {"ENGINE_DOUBLE_EXTRA_OUTPUT", std::string(kFatalLine)}});
    (void)session_->take_new_rows(kMenuHeading);
  }

  // Starts of the engine so far: the runs given a configuration file (its
  // version probe is no start).
  std::size_t launches() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(engine_->runs(), [](const std::string& run) {
          return (" " + run + " ").find(" -f ") != std::string::npos;
        }));
  }

  // One series of launches since `launches_before`, each after the first
  // announced by its number, in order, before the reason; the engine's
  // reason once; nothing in its log form, and no row that repeats itself.
  void expect_one_series_and_the_reason_once(const std::vector<std::string>& rows,
                                             std::size_t launches_before) {
    const std::size_t launched = launches() - launches_before;
    EXPECT_GE(launched, 1u);
    EXPECT_LE(launched, kLaunchesInOneSeries);
    std::vector<std::size_t> retries(launched > 1 ? launched - 1 : 0);
    std::iota(retries.begin(), retries.end(), 2);
    EXPECT_EQ(announced_launches(rows), retries);
    EXPECT_EQ(rows_holding(rows, reason()), 1u);
    const auto says = [](const std::string& row) {
      return row.find(reason()) != std::string::npos;
    };
    const auto retries_after_reason = std::ranges::count_if(
        std::ranges::find_if(rows, says), rows.end(),
        [](const std::string& row) { return row.find("次重试...") != std::string::npos; });
    EXPECT_EQ(retries_after_reason, 0) << "a retry was shown after the reason";
    for (const std::string& row : rows) {
      EXPECT_EQ(row.find("未就绪"), std::string::npos) << row;
      EXPECT_FALSE(repeats_itself(row)) << row;
      for (std::string_view form : kLogForms) EXPECT_EQ(row.find(form), std::string::npos) << row;
    }
  }

  // The reason line is wider than the terminal: its start names it.
  static std::string reason() {
    return "❌ 引擎启动失败: " + std::string(kFatalLine.substr(0, 40));
  }

  std::unique_ptr<testing::RecordingScript> engine_;
};

TEST_F(DyingEngine, LoginTheDelayTestAndConnectEachStartItOnceAndSayWhyOnce) {
  std::size_t before = launches();
  std::size_t menus = session_->count(kMenuHeading);
  type_login();
  std::vector<std::string> rows = rows_until_menu(menus, kStepWait);
  {
    SCOPED_TRACE("login");
    expect_one_series_and_the_reason_once(rows, before);
    // The delay test after the login would only start the engine again.
    EXPECT_EQ(rows_holding(rows, "测试节点延迟"), 0u);
  }

  before = launches();
  menus = session_->count(kMenuHeading);
  ASSERT_TRUE(session_->choose("测速", kStepWait));
  rows = rows_until_menu(menus, kStepWait);
  {
    SCOPED_TRACE("delay test");
    expect_one_series_and_the_reason_once(rows, before);
    EXPECT_EQ(rows_holding(rows, "超时"), 0u);
    EXPECT_EQ(rows_holding(rows, "排名"), 0u);
  }

  before = launches();
  menus = session_->count(kMenuHeading);
  for (std::string_view label :
       {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
    ASSERT_TRUE(session_->choose(label, kStepWait)) << label;
  }
  rows = rows_until_menu(menus, kStepWait);
  {
    SCOPED_TRACE("connect");
    expect_one_series_and_the_reason_once(rows, before);
    // No node was tested, none is guessed, and the engine is not started
    // once more for the connection.
    EXPECT_EQ(rows_holding(rows, "超时"), 0u);
    EXPECT_EQ(rows_holding(rows, "启动引擎..."), 0u);
    EXPECT_EQ(rows_holding(rows, "     引擎: " + stage_->engine_path().string()), 1u);
  }
}

}  // namespace
}  // namespace quelt::demo
