// A new user without any engine (no mihomo anywhere the search looks):
// quelt-cli on a pseudo-terminal, against the stage of the demo, through
// the delay test after the login and the menu's 测速. Each says once where
// to put the engine, as connect does, and tests nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kActionWait{120};

class NoEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = DemoStage::create({.cli = QUELT_CLI_PROGRAM, .engine = ENGINE_DOUBLE_PATH});
    ASSERT_TRUE(made.has_value()) << made.error();
    stage_ = std::move(*made);
    // The stored engine path now names nothing.
    std::filesystem::remove(stage_->engine_path());
    session_ = std::make_unique<ScreenSession>(std::vector<std::string>{stage_->cli().string()},
                                               stage_->program_env());
    ASSERT_TRUE(session_->started());
    ASSERT_TRUE(session_->wait_for_text(kMenuHeading));
    (void)session_->take_new_rows(kMenuHeading);
  }

  void answer(std::string_view prompt, std::string_view text) {
    ASSERT_TRUE(session_->wait_for_text(prompt)) << session_->screen();
    session_->type(std::string(text) + "\r");
  }

  // Waits until the action that has begun is over (the menu is back) and
  // returns its rows.
  std::vector<std::string> rows_of_action(std::size_t menus_before) {
    EXPECT_TRUE(session_->wait_for_count(kMenuHeading, menus_before + 1, kActionWait))
        << session_->screen();
    return session_->take_new_rows(kMenuHeading);
  }

  // Where to put the engine, once; no engine started, no node tested.
  void expect_the_hint_once_and_no_test(const std::vector<std::string>& rows) const {
    EXPECT_EQ(rows_holding(rows, "  ❌ 找不到 mihomo 二进制文件"), 1u);
    const std::string place = (stage_->data_dir() / "engines" / "mihomo").string();
    EXPECT_EQ(rows_holding(rows, "     请将 mihomo 放到: " + place), 1u);
    for (std::string_view absent :
         {"超时", "排名", "引擎启动失败", "启动引擎...", "未连接且无可用引擎"}) {
      EXPECT_EQ(rows_holding(rows, absent), 0u) << absent;
    }
  }

  std::unique_ptr<DemoStage> stage_;
  std::unique_ptr<ScreenSession> session_;
};

TEST_F(NoEngine, LoginsDelayTestAndTheMenusTestSayWhereToPutItAndTestNothing) {
  std::size_t menus = session_->count(kMenuHeading);
  ASSERT_TRUE(session_->choose("登录"));
  answer("邮箱", DemoStage::kEmail);
  answer("密码", DemoStage::kPassword);
  std::vector<std::string> rows = rows_of_action(menus);
  {
    SCOPED_TRACE("login");
    EXPECT_EQ(rows_holding(rows, "测试节点延迟"), 1u);
    expect_the_hint_once_and_no_test(rows);
  }

  menus = session_->count(kMenuHeading);
  ASSERT_TRUE(session_->choose("测速", kActionWait));
  rows = rows_of_action(menus);
  {
    SCOPED_TRACE("delay test");
    expect_the_hint_once_and_no_test(rows);
  }
}

}  // namespace
}  // namespace quelt::demo
