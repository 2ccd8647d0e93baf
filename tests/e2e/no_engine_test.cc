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

#include "e2e/stage_road.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kActionWait{120};

class NoEngine : public StageRoad {
 protected:
  void SetUp() override {
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    // The stored engine path now names nothing.
    std::filesystem::remove(stage_->engine_path());
    start();
    (void)session_->take_new_rows(kMenuHeading);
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
};

TEST_F(NoEngine, LoginsDelayTestAndTheMenusTestSayWhereToPutItAndTestNothing) {
  std::size_t menus = session_->count(kMenuHeading);
  type_login();
  std::vector<std::string> rows = rows_until_menu(menus, kActionWait);
  {
    SCOPED_TRACE("login");
    EXPECT_EQ(rows_holding(rows, "测试节点延迟"), 1u);
    expect_the_hint_once_and_no_test(rows);
  }

  menus = session_->count(kMenuHeading);
  ASSERT_TRUE(session_->choose("测速", kActionWait));
  rows = rows_until_menu(menus, kActionWait);
  {
    SCOPED_TRACE("delay test");
    expect_the_hint_once_and_no_test(rows);
  }
}

}  // namespace
}  // namespace quelt::demo
