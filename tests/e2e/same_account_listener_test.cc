// Another program of the user's on mihomo's usual control port, answering
// every request as an engine run without a secret would: quelt-cli on a
// pseudo-terminal, against the stage of the demo, logs in, tests the nodes,
// stops its engine and quits, never taking that program for its engine.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_config.h"
#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "support/eventually.h"
#include "support/http_server.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kListenerRoadWait{120};
// mihomo's usual control port, the one a new user's store names. The
// stage's machine-wide claim keeps other runs of these roads off it.
constexpr std::uint16_t kUsualControlPort = 9091;

class SameAccountListener : public StageRoad {
 protected:
  void SetUp() override {
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    try {
      other_engine_.emplace("127.0.0.1", kUsualControlPort);
    } catch (const std::exception& error) {
      FAIL() << "127.0.0.1:" << kUsualControlPort << " is taken: " << error.what();
    }
    other_engine_->handle_unscripted([](const testing::RecordedRequest&) {
      return testing::Answer::text(200, R"({"meta":true,"version":"v1.19.0"})");
    });
    cli::CliConfig config = cli::CliConfig::load(stage_->data_dir());
    config.api_port = kUsualControlPort;
    ASSERT_TRUE(config.save(stage_->data_dir()));
  }

  // Both nodes measured among `rows` (a row "    NAME ... Nms" each).
  static bool both_measured(const std::vector<std::string>& rows) {
    int measured = 0;
    for (const std::string& row : rows) {
      if (row.starts_with("    local-") && row.ends_with("ms")) ++measured;
    }
    return measured == 2;
  }

  std::optional<testing::HttpServer> other_engine_;
};

TEST_F(SameAccountListener, AnsweringWithoutTheSecretItIsNeverTakenForOurEngine) {
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("  排名:", kListenerRoadWait)) << session_->screen();
  EXPECT_TRUE(both_measured(session_->take_new_rows("  排名:"))) << session_->screen();

  // The engine the login started for its delay test took other ports.
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kListenerRoadWait)) << session_->screen();
  ASSERT_TRUE(session_->choose("测速")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_count("  排名:", 2, kListenerRoadWait)) << session_->screen();
  EXPECT_TRUE(both_measured(session_->take_new_rows("  排名:"))) << session_->screen();

  // Only that engine is stopped; the other program keeps its port, and the
  // menu no longer offers a stop.
  ASSERT_TRUE(session_->choose("停止后台引擎")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 后台引擎已停止")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  检查更新")) << session_->screen();
  const std::string screen = session_->screen();
  const std::string menu = screen.substr(screen.rfind("主菜单"));
  EXPECT_EQ(menu.find("停止后台引擎"), std::string::npos) << screen;

  const pid_t program = session_->pid();
  quit("退出");
  EXPECT_TRUE(testing::eventually([&] { return stage_->running_processes(program).empty(); },
                                  std::chrono::seconds(30)))
      << stage_->running_processes(program).size() << " processes of the run left";
}

}  // namespace
}  // namespace quelt::demo
