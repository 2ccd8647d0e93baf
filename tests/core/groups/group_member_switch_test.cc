/*
 * Tests select_proxy_in_group, which switches a group's member over the engine's control API and
 * saves the choice. With no control API answering, it only saves the choice, clears the burst
 * cache and returns false. On a running engine, a switch returns true, closes active connections
 * and updates telemetry, while an unknown group gives the API's 404 and leaves the store
 * untouched. DefaultPortApi puts a recording server on 9091 to show that a port no engine of ours
 * holds gets no request.
 */
#include "core/groups/group_member_switch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/lifecycle/engine_start_entry.h"
#include "core/groups/group_state_fixture.h"
#include "core/groups/proxy_group_snapshot.h"
#include "support/dead_port.h"
#include "support/log_capture.h"
#include "support/private_network.h"

namespace quelt::core_testing {
namespace {

TEST_F(GroupStateTest, SwitchWithTheEngineStoppedOnlyRecordsTheChoice) {
  const testing::DeadPort nothing_listens;
  CoreHandle core = core_on_port(nothing_listens.port());
  // Seeds the burst cache so the test can see the switch clear it.
  store_burst_cache(*core, {.groups = {{.name = "PROXY"}}, .source = ProxyGroupSource::Live});
  testing::LogCapture log;

  // The result false means the choice was saved but not applied live.
  EXPECT_EQ(select_proxy_in_group(*core, "PROXY", "n2"), false);
  EXPECT_EQ(stored(), (GroupSelections{{"PROXY", "n2"}}));
  EXPECT_FALSE(lock_recover(core->proxy_groups_burst_cache, "burst")->has_value());
  EXPECT_TRUE(log.contains("[ProxyGroup] 控制面不可达且引擎未运行,仅持久化 selection: PROXY → n2"));
  // Without a reachable engine, no close of active connections is tried.
  EXPECT_FALSE(log.contains("close_all_connections"));
}

TEST_F(GroupStateTest, SwitchOnTheRunningEngine) {
  // A null group_state makes the core use its own file-backed selections, which stored() reads.
  CoreHandle core = make_core([](CoreOptions& options) { options.group_state = nullptr; });
  auto started = engine_start_entry(*core, start_request({ss_node("n1"), ss_node("n2")}));
  ASSERT_TRUE(started.has_value()) << to_string(started.error());
  write_store({{"PROXY", "n1"}});

  auto unknown = select_proxy_in_group(*core, "Nope", "n1");
  ASSERT_FALSE(unknown.has_value());
  // The control API's 404 for an unknown group is passed on with the status as its one param, and
  // the saved choice stays n1.
  EXPECT_EQ(unknown.error(), CoreError::with_params("net_http_status", {"404"}));
  EXPECT_EQ(stored(), (GroupSelections{{"PROXY", "n1"}}));

  testing::LogCapture log;
  EXPECT_EQ(select_proxy_in_group(*core, "PROXY", "n2"), true);
  // The engine itself now reports n2 for the main group, not just the store.
  EXPECT_EQ(main_group_now(*core), "n2");
  EXPECT_EQ(stored(), (GroupSelections{{"PROXY", "n2"}}));
  EXPECT_TRUE(log.contains("[clash-api] 已清空活跃连接"));

  // The switch tags the telemetry scope with the current node and adds a breadcrumb in category
  // proxy.
  const json::Value scope = env_.telemetry().scope_snapshot();
  EXPECT_EQ(scope["tags"]["subscription.current_node"], "n2");
  EXPECT_EQ(scope["breadcrumbs"]["values"].back()["message"], "switch PROXY -> n2");
  EXPECT_EQ(scope["breadcrumbs"]["values"].back()["category"], "proxy");
}

// A control API on the default port 9091, recording what it is asked.
class DefaultPortApi {
 public:
  // The server binds before the listen thread starts, so bound() is known at once. If the bind
  // fails, no thread starts and the destructor does nothing.
  DefaultPortApi() {
    // Every PUT and every DELETE is recorded and answered with 204, so any request the core sent
    // would show up.
    server_.Put(".*", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.status = 204;
    });
    server_.Delete(".*", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.status = 204;
    });
    bound_ = server_.bind_to_port("127.0.0.1", 9091);
    if (!bound_) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server that is already running.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DefaultPortApi() {
    if (!bound_) return;
    server_.stop();
    thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Handlers run on the server's threads while the test reads requests(), so both sides take mu_.
  void record(const httplib::Request& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request.method + " " + request.path);
  }

  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

// A fresh process asks for 9091, where another program answers. In a
// network of the test's own: another run on the machine may hold 9091, and
// a listener of this test there would be in that run's way.
TEST_F(GroupStateTest, SwitchSendsNothingToAPortNoEngineOfOursHolds) {
  const testing::PrivateNetwork network;
  // Without a private network, binding 9091 could collide with another run, so the test is
  // skipped.
  if (!network.failure().empty()) {
    GTEST_SKIP() << "9091 needs a network of the test's own: " << network.failure();
  }
  DefaultPortApi api;
  ASSERT_TRUE(api.bound());
  // Port 0 means no recorded port, and 9091 means recorded but not held by an engine of ours. Both
  // must fall back to saving only.
  for (const std::uint16_t session_port : {std::uint16_t{0}, std::uint16_t{9091}}) {
    SCOPED_TRACE(session_port);
    CoreHandle core = make_core([](CoreOptions& options) { options.group_state = nullptr; });
    lock_recover(core->session, "session")->api_port = session_port;

    EXPECT_EQ(select_proxy_in_group(*core, "PROXY", "n2"), false);
    EXPECT_EQ(stored(), (GroupSelections{{"PROXY", "n2"}}));
  }
  // No PUT or DELETE reached the foreign server on 9091.
  EXPECT_EQ(api.requests(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quelt::core_testing
