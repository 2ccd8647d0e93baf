/*
 * Tests send_hot_reload against a local HTTP server and engine_hot_reload on StartedCoreTest
 * cores. send_hot_reload PUTs the config text, wrapped as the JSON payload field, to /configs with
 * force=true, using the recorded controller secret as a bearer token. A refusal becomes
 * engine_reload_failed with the status line and the head of the body; a refused connection becomes
 * engine_api_request_failed. engine_hot_reload skips generating a config when no engine runs, and
 * skips the reload for a standby engine.
 */
#include "core/lifecycle/hot_reload.h"

#include <gtest/gtest.h>

#include <string>

#include "core/started_core.h"
#include "engine/controller_secret.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// Time limit per call; a closed loopback port is refused well inside it.
constexpr std::chrono::milliseconds kLimit{2000};

TEST(SendHotReload, PutsTheDocumentWithTheSecret) {
  testing::HttpServer server;
  // A 204 reply with an empty body counts as a successful reload.
  server.answer("PUT", "/configs", testing::Answer::text(204, ""));
  engine::record_controller_secret(server.port(), "s3cret");

  const auto reloaded = send_hot_reload(server.port(), "mode: rule\nname: \"q\"\n", kLimit);

  ASSERT_TRUE(reloaded.has_value()) << to_string(reloaded.error());
  EXPECT_TRUE(*reloaded);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "force=true");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The newlines and quotes of the config text appear escaped inside the JSON payload string.
  EXPECT_EQ(requests[0].body, R"({"payload":"mode: rule\nname: \"q\"\n"})");
}

TEST(SendHotReload, RefusalCarriesTheStatusAndTheBodyHead) {
  testing::HttpServer server;
  std::string body;
  // 600 two-byte characters make a 1200-byte body. The error keeps substr(0, 1000), which is 500
  // whole characters, so the cut falls on a character boundary.
  for (int i = 0; i < 600; ++i) body += "é";
  server.answer("PUT", "/configs", testing::Answer::text(500, body));

  const auto reloaded = send_hot_reload(server.port(), "x", kLimit);

  ASSERT_FALSE(reloaded.has_value());
  EXPECT_EQ(reloaded.error(),
            CoreError::with_params("engine_reload_failed",
                                   {"500 Internal Server Error", body.substr(0, 1000)}));
}

TEST(SendHotReload, ClosedPortIsARequestFailure) {
  const testing::DeadPort closed;
  const auto reloaded = send_hot_reload(closed.port(), "x", kLimit);
  ASSERT_FALSE(reloaded.has_value());
  EXPECT_EQ(reloaded.error().code, "engine_api_request_failed");
}

class EngineHotReloadTest : public core_testing::StartedCoreTest {};

TEST_F(EngineHotReloadTest, WithoutARunningEngineNothingIsGenerated) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  testing::LogCapture logs;

  const auto reloaded = engine_hot_reload(*core, false);

  ASSERT_TRUE(reloaded.has_value());
  EXPECT_FALSE(*reloaded);
  EXPECT_TRUE(logs.contains("[engine_hot_reload] 引擎未运行，跳过配置生成与热重载"));
  // Zero cleanups and replays shows the group-state stubs were never reached.
  EXPECT_EQ(group_state_->cleanups + group_state_->replays, 0);
}

TEST_F(EngineHotReloadTest, StandbyEngineIsNotReloaded) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  // With standby set the engine still runs, but the reload returns false and only logs.
  env_.statics().standby_state.lock_plain()->active = true;
  testing::LogCapture logs;

  const auto reloaded = engine_hot_reload(*core, false);

  ASSERT_TRUE(reloaded.has_value());
  EXPECT_FALSE(*reloaded);
  EXPECT_TRUE(
      logs.contains("[engine_hot_reload] 待机引擎不接热重载，快照已更新等正式连接生效 "
                    "tun_enabled=false"));
}

TEST_F(EngineHotReloadTest, RunningEngineTakesTheNewDocumentAndKeepsItsSecret) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  const std::uint16_t port = session_api_port(*core);
  const std::optional<std::string> secret = engine::controller_secret_for(port);
  ASSERT_TRUE(secret.has_value());

  const auto reloaded = engine_hot_reload(*core, false);

  ASSERT_TRUE(reloaded.has_value()) << to_string(reloaded.error());
  EXPECT_TRUE(*reloaded);
  // The engine still refuses a caller without the secret.
  engine::record_controller_secret(port, std::string(64, '0'));
  EXPECT_EQ(control_get(port, "/version").first, 401);
  engine::record_controller_secret(port, *secret);
  EXPECT_EQ(control_get(port, "/version").first, 200);
}

}  // namespace
}  // namespace quelt
