// The proxy port the user's store names, held by another program of the
// user's: quelt-cli on a pseudo-terminal, against the stage of the demo,
// logs in and connects. The start's summary names the stored port as it
// always does; after the start the user reads once that the port was taken
// and which one the engine took, the one the shell hint exports.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_config.h"
#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "platform/net.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kMovedRoadWait{120};

// Every row of the screen, in order.
std::vector<std::string> screen_rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream lines(screen);
  for (std::string row; std::getline(lines, row);) rows.push_back(row);
  return rows;
}

class MovedPort : public StageRoad {};

TEST_F(MovedPort, TheConnectSaysOnceWhichPortTheEngineTookInstead) {
  const std::uint16_t held_port = stage_->proxy_port();
  auto held = net::Listener::bind(net::SocketAddress::loopback_v4(held_port), 8);
  ASSERT_TRUE(held.has_value()) << "127.0.0.1:" << held_port << " is taken";

  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kMovedRoadWait)) << session_->screen();
  for (std::string_view label :
       {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
    ASSERT_TRUE(session_->choose(label, kMovedRoadWait)) << label << "\n" << session_->screen();
  }
  ASSERT_TRUE(session_->wait_for_text("可管理连接", kMovedRoadWait)) << session_->screen();
  const std::uint16_t moved = cli::CliConfig::load(stage_->data_dir()).port;
  ASSERT_NE(moved, held_port);

  const std::vector<std::string> rows = screen_rows(session_->screen());
  const auto started = std::ranges::find(rows, "  ✅ 引擎启动成功");
  ASSERT_NE(started, rows.end()) << session_->screen();
  // The start's summary (the last "启动引擎..." before the start's success):
  // its engine row, then its port row, the stored port as it always was.
  const auto summary =
      std::find(std::make_reverse_iterator(started), rows.rend(), "  启动引擎...").base();
  ASSERT_GE(started - summary, 2) << session_->screen();
  EXPECT_EQ(summary[1], "    端口: " + std::to_string(held_port)) << session_->screen();
  // The screen keeps no variation selector: "⚠️" shows as "⚠".
  const std::string moved_row =
      "  ⚠  端口 " + std::to_string(held_port) + " 已被占用，代理端口改为 " + std::to_string(moved);
  ASSERT_NE(std::next(started), rows.end());
  EXPECT_EQ(*std::next(started), moved_row);
  EXPECT_EQ(rows_holding(rows, "代理端口改为"), 1u) << session_->screen();
  EXPECT_GT(rows_holding(rows, "export http_proxy=http://127.0.0.1:" + std::to_string(moved)), 0u)
      << session_->screen();
}

}  // namespace
}  // namespace quelt::demo
