/*
 * Checks refresh_warp_credentials against a local HTTP server that the fixture sets as the WARP
 * registration base URL. A successful registration becomes a WireGuard custom exit, is logged with
 * its server and port, and is saved as the second WARP account's stored config. A failed
 * registration returns nothing, logs that the old credentials are kept, and saves nothing.
 */
#include "core/lifecycle/warp_refresh.h"

#include <gtest/gtest.h>

#include <string>

#include "core/core_fixture.h"
#include "exits/warp_store.h"
#include "platform/json.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;

// A registration answer of the WARP service's shape; the peer key is RFC
// 7748's Bob key.
constexpr std::string_view kRegistered = R"({
  "id": "dev-1", "token": "tok", "account": {"license": "lic"},
  "config": {
    "client_id": "AQID",
    "interface": {"addresses": {"v4": "172.16.0.2", "v6": "2606:4700:110:8a36::2"}},
    "peers": [{"public_key": "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=",
               "endpoint": {"host": "engage.cloudflareclient.com:2408"}}]
  }
})";

class WarpRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the core is built, since it is passed in through the core options.
    core_ = env_.create(
        [this](CoreOptions& options) { options.warp_register.api_base_url = server_.url(""); });
    ASSERT_NE(core_, nullptr);
  }
  testing::HttpServer server_;
  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

TEST_F(WarpRefreshTest, ANewDeviceIsStoredAndBecomesTheExit) {
  server_.answer("POST", "/v0a4005/reg", Answer::text(200, std::string(kRegistered)));
  testing::LogCapture logs;
  const auto exit = refresh_warp_credentials(*core_, WarpAccount::Second);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exit_type, exits::CustomExitType::WireGuard);
  EXPECT_TRUE(logs.contains(
      fmt::format("[QueltCore] ✅ WARP2 凭证已刷新: {}:{}", exit->server, exit->port)));
  const auto stored = exits::load_warp2_config(core_->data_dir());
  ASSERT_TRUE(stored.has_value());
  // The saved config converts back to exactly the exit that was returned.
  EXPECT_EQ(stored->to_node(), *exit);
}

TEST_F(WarpRefreshTest, AFailedRegistrationKeepsTheOldAccount) {
  server_.answer("POST", "/v0a4005/reg", Answer::text(500, "{}"));
  testing::LogCapture logs;
  EXPECT_EQ(refresh_warp_credentials(*core_, WarpAccount::Second), std::nullopt);
  EXPECT_TRUE(
      logs.contains("[QueltCore] WARP2 凭证刷新失败: WARP 注册失败: HTTP 500 Internal "
                    "Server Error，使用旧凭证"));
  // No stored config exists afterwards, so the failed attempt wrote nothing.
  EXPECT_EQ(exits::load_warp2_config(core_->data_dir()), std::nullopt);
}

}  // namespace
}  // namespace quelt
