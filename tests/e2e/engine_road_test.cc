// The engine's first hour through quelt-cli on a pseudo-terminal, against
// the stage of the demo: the "no engine" hint followed to the letter, an
// engine put at its place without `chmod +x`, and a foreign program on the
// control port.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_config.h"
#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/eventually.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kRoadWait{120};

class EngineRoad : public StageRoad {
 protected:
  // A login, through its delay test, up to the menu.
  void log_in() {
    type_login();
    ASSERT_TRUE(session_->wait_for_text("  ✅ 获取到 2 个节点", kRoadWait)) << session_->screen();
    ASSERT_TRUE(session_->wait_for_text("> 连接代理", kRoadWait)) << session_->screen();
    (void)session_->take_new_rows("> 连接代理");
  }

  std::size_t rankings_shown() const {
    const std::string screen = session_->screen();
    std::size_t count = 0;
    for (auto at = screen.find("  排名:"); at != std::string::npos;
         at = screen.find("  排名:", at + 1))
      ++count;
    return count;
  }

  // The menu's delay test; the rows it printed up to its ranking.
  std::vector<std::string> delay_test() {
    const std::size_t before = rankings_shown();
    EXPECT_TRUE(session_->choose("测速"));
    EXPECT_TRUE(testing::eventually([&] { return rankings_shown() > before; }, kRoadWait))
        << session_->screen();
    return session_->take_new_rows("  排名:");
  }

  // Runs a shell program of the user's, as typed.
  static void run_as_user(std::vector<std::string> argv) {
    const auto ran =
        process::run(argv, {.stdin_mode = process::Stdio::null()}, std::chrono::seconds(30));
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_TRUE(ran->status.success()) << argv[0] << ": " << ran->err;
  }
};

TEST_F(EngineRoad, TheHintFollowedToTheLetterConnectsAndTheDelayTestFindsTheSameEngine) {
  // No engine anywhere the search looks: none stored, none on PATH.
  std::filesystem::remove(stage_->engine_path());
  cli::CliConfig config = cli::CliConfig::load(stage_->data_dir());
  config.binary_path.reset();
  ASSERT_TRUE(config.save(stage_->data_dir()));

  start();
  log_in();
  // The login's delay test has given the hint already.
  const std::size_t hints = session_->count("chmod +x");
  ASSERT_TRUE(session_->choose("连接代理"));
  ASSERT_TRUE(session_->wait_for_count("chmod +x", hints + 1)) << session_->screen();
  std::string place;
  for (const std::string& row : session_->take_new_rows("chmod +x")) {
    if (const auto at = row.find("请将 mihomo 放到: "); at != std::string::npos) {
      place = row.substr(at + std::string_view("请将 mihomo 放到: ").size());
    }
  }
  EXPECT_EQ(place, (stage_->data_dir() / "engines/mihomo").string());
  EXPECT_NE(session_->screen().find("     并设为可执行: chmod +x " + place), std::string::npos)
      << session_->screen();

  run_as_user({"cp", ENGINE_DOUBLE_PATH, place});
  run_as_user({"chmod", "+x", place});

  EXPECT_TRUE(both_measured(delay_test())) << session_->screen();
  for (std::string_view label :
       {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
    ASSERT_TRUE(session_->choose(label)) << session_->screen();
  }
  ASSERT_TRUE(session_->wait_for_text("可管理连接", kRoadWait)) << session_->screen();
  EXPECT_NE(session_->screen().find("    引擎: " + place), std::string::npos) << session_->screen();
  EXPECT_EQ(cli::CliConfig::load(stage_->data_dir()).binary_path, place);
}

// The hint's place, followed as far as a file without `chmod +x`: the
// connect says to make it executable, not to put it where it already is.
// A suite of its own, run by its own CTest entry.
class EngineHint : public EngineRoad {
 protected:
  // The connect from the menu; the screen's rows from the last that holds
  // `last` back to the nearest before it that holds `first`. (The connect
  // prints where the menu's list was, over rows already taken.)
  std::vector<std::string> connect_rows(std::string_view first, std::string_view last) {
    EXPECT_TRUE(session_->choose("连接代理")) << session_->screen();
    EXPECT_TRUE(session_->wait_for_text(last)) << session_->screen();
    std::vector<std::string> rows;
    std::istringstream screen(session_->screen());
    for (std::string row; std::getline(screen, row);) rows.push_back(row);
    const auto holds = [](std::string_view text) {
      return [text](const std::string& row) { return row.find(text) != std::string::npos; };
    };
    const auto through = std::find_if(rows.rbegin(), rows.rend(), holds(last));
    const auto from = std::find_if(through, rows.rend(), holds(first));
    if (from == rows.rend()) return {};
    return {std::prev(from.base()), through.base()};
  }
};

TEST_F(EngineHint, AnEngineAtTheHintedPlaceThatIsNotExecutableIsToldToChmod) {
  // No engine anywhere the search looks: none stored, none on PATH.
  std::filesystem::remove(stage_->engine_path());
  cli::CliConfig config = cli::CliConfig::load(stage_->data_dir());
  config.binary_path.reset();
  ASSERT_TRUE(config.save(stage_->data_dir()));
  const std::string place = (stage_->data_dir() / "engines/mihomo").string();

  start();
  log_in();
  EXPECT_EQ(connect_rows("  ❌ ", "并设为可执行: chmod +x"),
            (std::vector<std::string>{"  ❌ 找不到 mihomo 二进制文件",
                                      "     请将 mihomo 放到: " + place,
                                      "     并设为可执行: chmod +x " + place}));

  // Put there as a download leaves it: readable, not executable.
  run_as_user({"install", "-m", "644", ENGINE_DOUBLE_PATH, place});
  EXPECT_EQ(connect_rows("  ❌ ", "请设为可执行: chmod +x"),
            (std::vector<std::string>{"  ❌ mihomo 二进制文件不可执行: " + place,
                                      "     请设为可执行: chmod +x " + place}));
}

// A downloaded engine on PATH keeps its mode 0644: the connect names that
// file and its `chmod +x`, not the engines directory where nothing is.
TEST_F(EngineHint, AnEngineOnPathThatIsNotExecutableIsToldToChmod) {
  // The stage's engine is the one on PATH; none is stored. It becomes a
  // copy as a download leaves it (the stage links the build's engine,
  // which stays as it is).
  cli::CliConfig config = cli::CliConfig::load(stage_->data_dir());
  config.binary_path.reset();
  ASSERT_TRUE(config.save(stage_->data_dir()));
  const std::string on_path = stage_->engine_path().string();
  std::filesystem::remove(on_path);
  run_as_user({"install", "-m", "644", ENGINE_DOUBLE_PATH, on_path});

  start();
  log_in();
  EXPECT_EQ(connect_rows("  ❌ ", "请设为可执行: chmod +x"),
            (std::vector<std::string>{"  ❌ mihomo 二进制文件不可执行: " + on_path,
                                      "     请设为可执行: chmod +x " + on_path}));
}

// A program that accepts connections on the stored control port, on IPv4
// or on IPv6 only, while the program logs in, tests and quits.
TEST_F(EngineRoad, AForeignListenerOnTheControlPortLeavesNoEngineBehind) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto foreign = net::Listener::bind(*net::SocketAddress::from_ip(ip, stage_->api_port()), 8);
    ASSERT_TRUE(foreign.has_value()) << foreign.error().message();

    start();
    log_in();
    EXPECT_TRUE(both_measured(delay_test())) << session_->screen();
    const pid_t program = session_->pid();
    quit("退出");

    EXPECT_TRUE(testing::eventually([&] { return stage_->running_processes(program).empty(); },
                                    std::chrono::seconds(30)))
        << stage_->running_processes(program).size() << " processes of the run left";
    // Logged out again for the next round.
    session_.reset();
    cli::CliConfig config = cli::CliConfig::load(stage_->data_dir());
    cli::forget_account(config);
    ASSERT_TRUE(config.save(stage_->data_dir()));
  }
}

}  // namespace
}  // namespace quelt::demo
