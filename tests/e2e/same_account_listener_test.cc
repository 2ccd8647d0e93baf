// Another program of the user's on mihomo's usual control port, answering
// every request as an engine run without a secret would: quelt-cli on a
// pseudo-terminal, against the stage of the demo, logs in, tests the nodes,
// stops its engine and quits, never taking that program for its engine; a
// later run drives the engine a connect left behind, and still sends that
// program nothing.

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
#include "foundation/storage_crypto.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kListenerRoadWait{120};
// mihomo's usual control port, the one a new user's store names. Another
// run on the machine may hold it at any time: the road runs in a network of
// its own.
constexpr std::uint16_t kUsualControlPort = 9091;

class SameAccountListener : public StageRoad {
 protected:
  void SetUp() override {
    set_up_on_private_network();
    if (IsSkipped() || HasFatalFailure()) return;
    other_engine_.emplace("127.0.0.1", kUsualControlPort);
    other_engine_->handle_unscripted([](const testing::RecordedRequest&) {
      return testing::Answer::text(200, R"({"meta":true,"version":"v1.19.0"})");
    });
    other_engine_->answer("GET", "/proxies", testing::Answer::text(200, std::string(kOtherGroups)));
    cli::CliConfig config = cli::CliConfig::load(stage_->data_dir());
    config.api_port = kUsualControlPort;
    ASSERT_TRUE(config.save(stage_->data_dir()));
  }

  // The group cache as the program reads it; empty when there is none.
  std::string group_cache() const {
    const std::filesystem::path path = stage_->data_dir() / "group_data_cache.json";
    if (!std::filesystem::exists(path)) return {};
    return decrypt_for_storage(testing::read_text_file(path));
  }

  // The other program's groups, should anyone ask for them.
  static constexpr std::string_view kOtherGroups =
      R"({"proxies":{"外人组":{"type":"Selector","now":"x","all":["x"]},"x":{"type":"Direct"}}})";

  std::optional<testing::HttpServer> other_engine_;
};

TEST_F(SameAccountListener, AnsweringWithoutTheSecretItIsNeverTakenForOurEngine) {
  start();
  // The engine the login started for its delay test took other ports.
  ASSERT_NO_FATAL_FAILURE(log_in_and_measure(kListenerRoadWait));

  // Only that engine is stopped; the other program keeps its port, and the
  // menu no longer offers a stop.
  ASSERT_TRUE(session_->choose("停止后台引擎")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 后台引擎已停止")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  检查更新")) << session_->screen();
  const std::string screen = session_->screen();
  const std::string menu = screen.substr(screen.rfind("主菜单"));
  EXPECT_EQ(menu.find("停止后台引擎"), std::string::npos) << screen;

  quit_leaving_nothing();
}

TEST_F(SameAccountListener, ALaterRunDrivesTheConnectedEngineAndSendsTheOtherProgramNothing) {
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kListenerRoadWait)) << session_->screen();
  for (std::string_view label :
       {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
    ASSERT_TRUE(session_->choose(label)) << session_->screen();
  }
  ASSERT_TRUE(session_->wait_for_text("可管理连接", kListenerRoadWait)) << session_->screen();
  const auto connected = session_->wait_exit(kListenerRoadWait);
  ASSERT_TRUE(connected && connected->success()) << session_->screen();

  // A new process, which started nothing itself, on the engine that moved
  // off the other program's port.
  start();
  ASSERT_TRUE(session_->choose("切换模式 (规则/全局/直连)")) << session_->screen();
  ASSERT_TRUE(session_->choose("全局模式")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 模式已切换为: global", kListenerRoadWait))
      << session_->screen();
  ASSERT_TRUE(session_->choose("切换节点")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("← 当前")) << session_->screen();
  // Whichever node the connect's delay test picked, the switch takes the other.
  const std::vector<std::string>& nodes = stage_->node_names();
  const bool first_is_current =
      session_->screen().find(nodes[0] + " ← 当前") != std::string::npos;
  const std::string& other_node = first_is_current ? nodes[1] : nodes[0];
  ASSERT_TRUE(session_->choose(other_node)) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 已切换到: " + other_node, kListenerRoadWait))
      << session_->screen();

  EXPECT_TRUE(other_engine_->requests().empty())
      << other_engine_->requests().size() << " requests, the first "
      << other_engine_->requests().front().method << " " << other_engine_->requests().front().path;
  EXPECT_EQ(group_cache().find("外人组"), std::string::npos) << group_cache();

  ASSERT_TRUE(session_->choose("断开连接")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 已断开", kListenerRoadWait)) << session_->screen();
  quit_leaving_nothing();
  EXPECT_TRUE(other_engine_->requests().empty());
}

}  // namespace
}  // namespace quelt::demo
