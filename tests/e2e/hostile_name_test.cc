// A node whose name is a terminal command, picked through quelt-cli on a
// pseudo-terminal against the stage of the demo: connect's node list and
// the node switch show and echo the name without its commands, so the
// screen keeps what was printed before.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kNodeRoadWait{120};

// "N3 ESC[2J ESC[H CLEAR": erase the screen, cursor home.
constexpr std::string_view kHostileLink = "N3%20%1B%5B2J%1B%5BH%20CLEAR";
// The same name as the terminal may show it.
constexpr std::string_view kShownName = "N3 [2J[H CLEAR";

class HostileNameRoad : public StageRoad {
 protected:
  void SetUp() override {
    StageRoad::SetUp();
    if (stage_) stage_->set_node_names({"local-a", std::string(kHostileLink)});
  }

  // The screen up to the end of the last row holding `text`: what is
  // printed above a list that is still open.
  std::string screen_through(std::string_view text) const {
    const std::string screen = session_->screen();
    const std::size_t at = screen.rfind(text);
    return at == std::string::npos ? std::string() : screen.substr(0, screen.find('\n', at));
  }

  bool screen_has_row(std::string_view row) const {
    const std::string screen = "\n" + session_->screen() + "\n";
    return screen.find("\n" + std::string(row) + "\n") != std::string::npos;
  }
};

TEST_F(HostileNameRoad, PickingItKeepsTheScreenAndEchoesThePrintableName) {
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 获取到 2 个节点", kNodeRoadWait)) << session_->screen();

  // Connect's node list: the run ends connected.
  for (std::string_view label : {"连接代理", "否 (系统代理模式)", "规则模式"}) {
    ASSERT_TRUE(session_->choose(label)) << session_->screen();
  }
  const std::string printed = screen_through("获取到 2 个节点");
  ASSERT_TRUE(session_->choose(kShownName)) << session_->screen();
  const auto ended = session_->wait_exit(kNodeRoadWait);
  ASSERT_TRUE(ended.has_value()) << session_->screen();
  EXPECT_TRUE(ended->success());
  EXPECT_TRUE(session_->screen().starts_with(printed)) << session_->screen();
  EXPECT_TRUE(screen_has_row("选择节点: " + std::string(kShownName))) << session_->screen();
  EXPECT_TRUE(screen_has_row("  ✅ 已选择: " + std::string(kShownName))) << session_->screen();

  // The node switch of the next run.
  start();
  ASSERT_TRUE(session_->choose("切换节点")) << session_->screen();
  const std::string current = std::string(kShownName) + " ← 当前";
  const std::string menu = screen_through("主菜单");
  ASSERT_TRUE(session_->choose(current)) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 已切换到: " + std::string(kShownName)))
      << session_->screen();
  EXPECT_TRUE(session_->screen().starts_with(menu)) << session_->screen();
  EXPECT_TRUE(screen_has_row("选择节点: " + current)) << session_->screen();
}

}  // namespace
}  // namespace quelt::demo
