#include "resilience/pre_proxy_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine_fixture.h"
#include "foundation/process_slots.h"
#include "platform/http.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/proxied_get.h"
#include "support/temp_dir.h"

namespace quelt::resilience {
namespace {

std::optional<std::string> published_url() { return *pre_proxy_url_slot().lock_plain(); }

std::string config_with(int node_count, bool forced = false) {
  std::string nodes;
  for (int i = 0; i < node_count; ++i) {
    if (i > 0) nodes += ",";
    nodes += R"({"name":"n)" + std::to_string(i) +
             R"(","type":"ss","server":"198.51.100.1","port":8388,"password":"p"})";
  }
  return std::string(R"({"enabled":true,"forced":)") + (forced ? "true" : "false") +
         R"(,"nodes":[)" + nodes + "]}";
}

class PreProxyManagerTest : public ::testing::Test {
 protected:
  PreProxyManagerTest() { publish_pre_proxy_url(std::nullopt); }

  std::unique_ptr<PreProxyManager> make(PreProxyOptions options = {.tunnel_ready_wait = {},
                                                                   .cleanup_wait = {}}) {
    auto made = PreProxyManager::create(context_.shared(), options);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  void fail(PreProxyManager& manager, int times) {
    for (int i = 0; i < times; ++i) manager.report_failure();
  }

  engine::testing_support::EngineTestContext context_;
};

TEST_F(PreProxyManagerTest, StartsIdleWithoutAnyUrl) {
  auto manager = make();
  EXPECT_FALSE(manager->is_enabled());
  EXPECT_FALSE(manager->has_standalone_binary());
  EXPECT_EQ(manager->standalone_port(), 0);
  EXPECT_EQ(manager->get_proxy_url(), std::nullopt);
  EXPECT_EQ(manager->get_proxy_url_forced(), std::nullopt);
  EXPECT_FALSE(manager->needs_restart());
  EXPECT_TRUE(manager->integration_nodes().empty());
}

TEST_F(PreProxyManagerTest, ApplyConfigSetsTheStandalonePortOnlyOnce) {
  auto manager = make();
  testing::LogCapture logs;
  ASSERT_TRUE(manager->apply_config(config_with(2)).has_value());
  EXPECT_EQ(manager->standalone_port(), 2090);
  EXPECT_TRUE(logs.contains(
      "[PreProxy] 移动端 config 已填充: nodes=2, integrated_port=2091(待引擎起后 mark)"));
  EXPECT_FALSE(manager->is_forced());
  EXPECT_TRUE(manager->needs_restart());

  auto bad = manager->apply_config(R"({"enabled":true,"nodes":[]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "config_parse_failed");
  EXPECT_TRUE(manager->is_enabled()) << "a refused document keeps the old configuration";

  auto saturating = make({.default_standalone_port = 65535});
  logs.clear();
  ASSERT_TRUE(saturating->apply_config(config_with(1, true)).has_value());
  EXPECT_TRUE(saturating->is_forced());
  EXPECT_TRUE(logs.contains("integrated_port=65535("));
}

TEST_F(PreProxyManagerTest, TwoFailuresCountOnlyTheThirdRotatesTheNode) {
  auto manager = make();
  ASSERT_TRUE(manager->apply_config(config_with(3)).has_value());
  fail(*manager, 2);
  EXPECT_EQ(manager->fail_count(), 2u);
  EXPECT_EQ(manager->node_index(), 0u);
  EXPECT_FALSE(manager->degraded());

  fail(*manager, 4);  // the third moves to 1, the sixth to 2
  EXPECT_EQ(manager->node_index(), 2u);
  testing::LogCapture logs;
  fail(*manager, 3);
  EXPECT_EQ(manager->node_index(), 0u);
  EXPECT_EQ(manager->fail_count(), 0u);
  EXPECT_FALSE(manager->started());
  EXPECT_FALSE(manager->degraded());
  EXPECT_TRUE(manager->needs_restart());
  EXPECT_TRUE(
      logs.contains("[PreProxy] report_failure: 连续失败 3 次，切换节点 2 → 0: n0（需重启引擎）"));
}

TEST_F(PreProxyManagerTest, OneNodeDegradesAndOneSuccessRecovers) {
  auto manager = make();
  ASSERT_TRUE(manager->apply_config(config_with(1)).has_value());
  manager->prepare_integration();
  manager->mark_integrated(4321);
  const std::string url = "http://127.0.0.1:4321";
  ASSERT_EQ(manager->get_proxy_url(), url);
  ASSERT_EQ(published_url(), url);

  fail(*manager, 3);
  EXPECT_TRUE(manager->degraded());
  EXPECT_EQ(manager->get_proxy_url(), std::nullopt);
  EXPECT_EQ(published_url(), std::nullopt);
  EXPECT_EQ(manager->get_proxy_url_forced(), url);
  EXPECT_FALSE(manager->needs_restart()) << "integrated";

  manager->report_success();
  EXPECT_FALSE(manager->degraded());
  EXPECT_EQ(manager->get_proxy_url(), url);
  EXPECT_EQ(published_url(), url);
}

TEST_F(PreProxyManagerTest, IntegrationMovesBetweenNoneTheIntegratedUrlAndDegraded) {
  auto manager = make();
  ASSERT_TRUE(manager->apply_config(config_with(2)).has_value());
  publish_pre_proxy_url("http://127.0.0.1:1");
  manager->prepare_integration();
  EXPECT_TRUE(manager->integrated());
  EXPECT_EQ(manager->get_proxy_url(), std::nullopt) << "integrating: port 0";
  EXPECT_EQ(published_url(), std::nullopt);

  testing::LogCapture logs;
  manager->mark_integrated(2091);
  EXPECT_EQ(manager->get_proxy_url(), "http://127.0.0.1:2091");
  EXPECT_EQ(published_url(), "http://127.0.0.1:2091");
  EXPECT_FALSE(logs.contains("延迟清理独立引擎")) << "no standalone engine ran: no wait";

  fail(*manager, 3);  // two nodes: only the index moves
  EXPECT_EQ(manager->node_index(), 1u);
  EXPECT_EQ(manager->get_proxy_url(), "http://127.0.0.1:2091");

  manager->switch_to_standalone();
  EXPECT_FALSE(manager->integrated());
  EXPECT_TRUE(manager->degraded());
  EXPECT_EQ(manager->get_proxy_url(), std::nullopt);
  EXPECT_EQ(published_url(), std::nullopt);
  EXPECT_TRUE(logs.contains("[PreProxy] 本端无独立前置代理二进制，主引擎停止期间前置代理不可用"));

  manager->prepare_integration();
  manager->mark_integrated(2091);
  manager->abandon_integration();
  EXPECT_FALSE(manager->integrated());
  EXPECT_EQ(published_url(), std::nullopt);

  ASSERT_TRUE(manager->apply_config(R"({"enabled":false,"forced":false,"nodes":[]})").has_value());
  EXPECT_FALSE(manager->integrated());
  EXPECT_EQ(manager->current_port(), 2090) << "the standalone port stays";
}

TEST_F(PreProxyManagerTest, IntegrationNodesDropUnsupportedAndRepeatedNames) {
  auto manager = make();
  testing::LogCapture logs;
  ASSERT_TRUE(manager
                  ->apply_config(R"({"enabled":true,"forced":false,"nodes":[
      {"name":"a","type":"ss","server":"h","port":1},
      {"name":"w","type":"wireguard","server":"h","port":1},
      {"name":"a","type":"vmess","server":"h","port":2},
      {"name":"b","type":"trojan","server":"h","port":3}]})")
                  .has_value());
  logs.clear();
  const std::vector<node::StandardNode> nodes = manager->integration_nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "PreProxy-a");
  EXPECT_EQ(nodes[0].port, 1);
  EXPECT_EQ(nodes[1].name, "PreProxy-b");
  EXPECT_EQ(logs.find("丢弃重名节点 PreProxy-a").size(), 1u);
}

TEST_F(PreProxyManagerTest, StandaloneStartFailuresWithoutAUsableBinary) {
  testing::TempDir dir;
  const std::filesystem::path plain_file = dir / "not-executable";
  { std::ofstream(plain_file) << "x"; }
  struct Row {
    std::string binary;
    std::string failure;
    bool degraded;
  };
  const Row rows[] = {
      {"", "本端无独立前置代理二进制", true},
      {(dir / "missing").string(), "engine_binary_missing", true},
      {plain_file.string(), "engine_binary_missing", true},
      {dir.path().string(), "engine_binary_missing", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.binary);
    auto manager = make();
    ASSERT_TRUE(manager->apply_config(config_with(1)).has_value());
    manager->set_binary(row.binary);
    manager->set_data_dir(dir.path().string());
    auto started = manager->start_engine();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), row.failure);
    EXPECT_EQ(manager->degraded(), row.degraded);
    EXPECT_FALSE(manager->started());
    EXPECT_EQ(published_url(), std::nullopt);
  }

  auto manager = make();
  testing::LogCapture logs;
  ASSERT_TRUE(manager->apply_config(config_with(1)).has_value());
  EXPECT_EQ(manager->restart_engine().error(), "本端无独立前置代理二进制");
  EXPECT_TRUE(logs.contains(
      "[PreProxy] restart_engine: 前置代理二进制不可用（仅集成模式 / 未部署），本轮跳过: "
      "本端无独立前置代理二进制"));

  auto unsupported = make();
  ASSERT_TRUE(unsupported
                  ->apply_config(R"({"enabled":true,"forced":false,"nodes":[
      {"name":"w","type":"wireguard","server":"h","port":1}]})")
                  .has_value());
  EXPECT_EQ(unsupported->start_engine().error(), "engine_preproxy_failed");
  EXPECT_FALSE(unsupported->degraded());
  auto empty = make();
  EXPECT_EQ(empty->start_engine().error(), "engine_preproxy_failed");
}

// The stand-in engine as the standalone engine.
class StandalonePreProxyTest : public PreProxyManagerTest {
 protected:
  std::unique_ptr<PreProxyManager> make_standalone(int node_count) {
    auto manager = make({.default_standalone_port = testing::free_port(),
                         .tunnel_ready_wait = {},
                         .cleanup_wait = {},
                         .pick_api_port = [] { return std::optional(testing::free_port()); }});
    EXPECT_TRUE(manager->apply_config(config_with(node_count)).has_value());
    manager->set_binary(dirs_.binary().string());
    manager->set_data_dir(dirs_.data_dir().string());
    return manager;
  }

  static std::expected<http::HttpResponse, http::HttpError> get_through(
      const testing::HttpServer& server, const std::string& proxy) {
    return testing::proxied_get(server.url("/hello"), proxy);
  }

  engine::testing_support::EngineDirs dirs_;
  testing::HttpServer server_;
};

TEST_F(StandalonePreProxyTest, ServesRequestsAndRestartsOnTheNextNode) {
  server_.answer("GET", "/hello", testing::Answer::text(200, "hi"));
  auto manager = make_standalone(2);
  const std::string url = "http://127.0.0.1:" + std::to_string(manager->standalone_port());
  ASSERT_FALSE(get_through(server_, url).has_value()) << "nothing listens before the start";

  testing::LogCapture logs;
  auto first = manager->start_engine();
  ASSERT_TRUE(first.has_value()) << first.error() << "\n" << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(manager->started());
  EXPECT_EQ(manager->get_proxy_url(), url);
  EXPECT_EQ(published_url(), url);
  auto answer = get_through(server_, url);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->body, "hi");
  EXPECT_TRUE(std::filesystem::is_directory(dirs_.data_dir() / "preproxy"));
  EXPECT_EQ(std::filesystem::status(dirs_.data_dir() / "preproxy").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(manager->start_engine().has_value()) << "already started";
  EXPECT_TRUE(logs.contains("[PreProxy] start_engine: 引擎已在运行，跳过启动"));

  fail(*manager, 3);
  EXPECT_EQ(manager->node_index(), 1u);
  EXPECT_FALSE(manager->started());
  ASSERT_TRUE(manager->needs_restart());
  logs.clear();
  ASSERT_TRUE(manager->restart_engine().has_value());
  EXPECT_TRUE(logs.contains("node_index=1/2, node_name=n1"));
  EXPECT_TRUE(manager->started());
  EXPECT_TRUE(get_through(server_, url).has_value());

  // The main engine takes over: the standalone engine is stopped.
  manager->prepare_integration();
  EXPECT_FALSE(manager->started());
  EXPECT_EQ(manager->engine_state().kind, engine::EngineState::Kind::Idle);
  EXPECT_FALSE(get_through(server_, url).has_value());
  ASSERT_TRUE(manager->start_engine().has_value()) << "the main engine serves meanwhile";
  EXPECT_FALSE(manager->started());
  EXPECT_EQ(manager->engine_state().kind, engine::EngineState::Kind::Idle);
  EXPECT_TRUE(logs.contains("[PreProxy] start_engine: 已进入集成模式，跳过独立引擎启动"));

  // And hands back: the standalone engine runs again.
  manager->switch_to_standalone();
  EXPECT_TRUE(manager->started());
  EXPECT_EQ(manager->get_proxy_url(), url);
  ASSERT_TRUE(manager->restart_engine().has_value());
  manager->mark_integrated(manager->standalone_port() + 1);
  EXPECT_FALSE(manager->started());
  EXPECT_EQ(manager->engine_state().kind, engine::EngineState::Kind::Idle);
  EXPECT_TRUE(logs.contains("[PreProxy] ✅ 独立引擎已清理"));
}

}  // namespace
}  // namespace quelt::resilience
