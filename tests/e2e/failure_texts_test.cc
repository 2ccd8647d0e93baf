// Failures of the account commands as a user reads them, through quelt-cli
// on a pseudo-terminal against the stage of the demo: an expired account's
// first login, and a refresh while the panel is down.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "support/panel_stand_in.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kAnswerWait{120};

class FailureTexts : public StageRoad {
 protected:
  bool on_screen(std::string_view text) const {
    return session_->screen().find(text) != std::string::npos;
  }
};

TEST_F(FailureTexts, AnExpiredAccountsFirstLoginSaysSoAndKeepsNothing) {
  stage_->panel().set_account(testing::StandInAccount::Expired);
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("  ❌ 订阅拉取失败: 订阅已过期", kAnswerWait))
      << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kAnswerWait)) << session_->screen();
  EXPECT_FALSE(on_screen("已保留上次的节点")) << session_->screen();
  EXPECT_FALSE(on_screen("订阅内容为空")) << session_->screen();
  quit("退出");
}

// Within the run that logged in, a refresh without the panel gets the
// subscription it cached; a later run has nothing to fall back on.
TEST_F(FailureTexts, ARefreshWithThePanelDownNamesTheHostInWords) {
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 获取到 2 个节点", kAnswerWait)) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kAnswerWait)) << session_->screen();
  quit("退出");
  const std::string host = "127.0.0.1:" + std::to_string(stage_->panel().port());
  stage_->panel().stop();

  start();
  ASSERT_TRUE(session_->choose("刷新订阅"));
  ASSERT_TRUE(session_->wait_for_text(
      "  ❌ 订阅拉取失败: 无法连接服务器 (" + host + ")（已保留上次的节点）", kAnswerWait))
      << session_->screen();
  EXPECT_FALSE(on_screen("request to")) << session_->screen();
  EXPECT_FALSE(on_screen("Couldn't connect")) << session_->screen();
  quit("退出");
}

}  // namespace
}  // namespace quelt::demo
