// Two menus of quelt-cli on one home, as a user with two terminals runs
// them, against the stage of the demo: both open, A logs in, then B, which
// replaces the engine A's login started by one with a new control secret.
// A goes on with that engine: its delay test measures the nodes, and its
// automatic connect chooses by delays measured there. When A cannot take
// the new secret, its automatic connect measures nothing, calls no node
// dead and connects to the first node.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "engine/controller_secret.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kTwoMenusWait{120};

class TwoMenus : public StageRoad {
 protected:
  // A login on `session` through its delay test, up to the menu again.
  void log_in(ScreenSession& session) {
    ASSERT_TRUE(session.choose("登录"));
    ASSERT_TRUE(session.wait_for_text("邮箱")) << session.screen();
    session.type(std::string(DemoStage::kEmail) + "\r");
    ASSERT_TRUE(session.wait_for_text("密码")) << session.screen();
    session.type(std::string(DemoStage::kPassword) + "\r");
    ASSERT_TRUE(session.wait_for_text("  排名:", kTwoMenusWait)) << session.screen();
    ASSERT_TRUE(session.wait_for_text("> 连接代理", kTwoMenusWait)) << session.screen();
    (void)session.take_new_rows("> 连接代理");
  }

  // The rows of one menu action on `session`, up to the menu again.
  static std::vector<std::string> action_rows(ScreenSession& session, std::string_view label) {
    const std::size_t menus = session.count(kMenuHeading);
    EXPECT_TRUE(session.choose(label, kTwoMenusWait)) << session.screen();
    EXPECT_TRUE(session.wait_for_count(kMenuHeading, menus + 1, kTwoMenusWait)) << session.screen();
    return session.take_new_rows(kMenuHeading);
  }

  // Both menus open before either logs in, so each offers the login; the
  // first (session_) logs in, then the second, whose login restarts the
  // engine with a new secret.
  void log_in_on_both_menus() {
    start();
    second_ = std::make_unique<ScreenSession>(std::vector<std::string>{program_.string()},
                                              stage_->program_env());
    ASSERT_TRUE(second_->started());
    ASSERT_TRUE(second_->wait_for_text(kMenuHeading));
    log_in(*session_);
    log_in(*second_);
  }

  // Connects `session` with no TUN, rule mode and the automatic choice.
  static void connect_automatically(ScreenSession& session) {
    for (std::string_view label :
         {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
      ASSERT_TRUE(session.choose(label)) << session.screen();
    }
  }

  // Both nodes measured (a row "    NAME ... Nms" each).
  static bool both_measured(const std::vector<std::string>& rows) {
    int measured = 0;
    for (const std::string& row : rows) {
      if (row.starts_with("    local-") && row.ends_with("ms")) ++measured;
    }
    return measured == 2;
  }

  std::unique_ptr<ScreenSession> second_;
};

TEST_F(TwoMenus, AfterTheOtherMenusLoginTheFirstMeasuresThroughTheNewEngine) {
  ASSERT_NO_FATAL_FAILURE(log_in_on_both_menus());
  ScreenSession& first = *session_;

  const std::vector<std::string> rows = action_rows(first, "测速");
  EXPECT_TRUE(both_measured(rows)) << first.screen();
  EXPECT_EQ(rows_holding(rows, "超时"), 0u) << first.screen();
  EXPECT_EQ(rows_holding(rows, "重启"), 0u) << first.screen();

  // The automatic choice measures through the same engine.
  ASSERT_NO_FATAL_FAILURE(connect_automatically(first));
  ASSERT_TRUE(first.wait_for_text("可管理连接", kTwoMenusWait)) << first.screen();
  const std::string screen = first.screen();
  EXPECT_NE(screen.find("  最快: local-"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("所有节点超时"), std::string::npos) << screen;
}

// The secret the second login stored is gone (as when the first menu may
// not read it): the engine refuses the first menu, whose delay tests
// cannot run. The connect says so once, ends the second menu's engine as
// one left over, and connects to the first node.
TEST_F(TwoMenus, AConnectRefusedByTheOtherMenusEngineTakesTheFirstNode) {
  ASSERT_NO_FATAL_FAILURE(log_in_on_both_menus());
  ScreenSession& first = *session_;
  std::filesystem::remove(stage_->data_dir() / "mihomo" / engine::kControllerSecretFileName);

  ASSERT_NO_FATAL_FAILURE(connect_automatically(first));
  // A connect that gives up shows the menu again.
  ASSERT_EQ(first.wait_for_any({"可管理连接", "> 连接代理"}, kTwoMenusWait), 0u) << first.screen();
  const auto status = first.wait_exit();
  ASSERT_TRUE(status.has_value()) << first.screen();
  EXPECT_TRUE(status->success()) << first.screen();
  const std::vector<std::string> rows = first.take_new_rows();
  EXPECT_EQ(rows_holding(rows, "无法取得它的控制密钥，测速已停止"), 1u) << first.screen();
  EXPECT_EQ(rows_holding(rows, " → "), 0u) << first.screen();
  EXPECT_EQ(rows_holding(rows, "所有节点超时，使用首个可连接节点: " + stage_->node_names().front()),
            1u)
      << first.screen();
  EXPECT_EQ(rows_holding(rows, "  ✅ 引擎启动成功"), 1u) << first.screen();
  // The ports were free again for the new engine.
  EXPECT_EQ(rows_holding(rows, "已被占用"), 0u) << first.screen();
}

}  // namespace
}  // namespace quelt::demo
