/*
 * Drives apply_hosts_snapshot through its cases: no core registered, a core with no engine, a
 * running engine reloaded in place, a reload the engine refuses, and a pending campus domain that
 * forces a restart. Each case is told apart by the log lines written under the kSource tag. The
 * running cases also check the engine's state afterwards.
 */
#include "core/lifecycle/hosts_snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "core/lifecycle/engine_status.h"
#include "core/started_core.h"
#include "engine/controller_secret.h"
#include "support/dead_port.h"
#include "support/env_guard.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// Source tag, printed in brackets at the start of every log line the apply writes.
constexpr std::string_view kSource = "load_app_settings.campus";

class HostsSnapshotTest : public core_testing::StartedCoreTest {
 protected:
  void apply() { apply_hosts_snapshot(kSource, env_.statics()); }
};

TEST_F(HostsSnapshotTest, WithoutACoreOnlyLogs) {
  // A default CoreStatics holds no core handle, so the apply only logs at debug level and returns.
  CoreStatics empty;
  testing::LogCapture logs;

  apply_hosts_snapshot(kSource, empty);

  EXPECT_EQ(logs.lines_of("proxy_ffi::quelt_core::helpers"),
            (std::vector<std::string>{"DEBUG proxy_ffi::quelt_core::helpers: "
                                      "[load_app_settings.campus] 未找到 QueltCore 句柄,"
                                      "跳过引擎热重载(快照已更新)"}));
}

TEST_F(HostsSnapshotTest, WithoutAnEngineOnlyTheSnapshotChanges) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  testing::LogCapture logs;

  apply();

  EXPECT_TRUE(logs.contains(
      "[load_app_settings.campus] 引擎未运行,仅更新快照(下次 engine_start 自动包含)"));
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Idle);
}

TEST_F(HostsSnapshotTest, ReloadsTheRunningEngineWithItsSecretThenReplays) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  const int replays_before = group_state_->replays;
  // The replay stub reports 2 applied selections, which the log line must echo as applied=2.
  group_state_->replay_result = 2;
  const std::uint16_t port = session_api_port(*core);
  const std::string secret = engine::controller_secret_for(port).value_or("");
  testing::LogCapture logs;

  apply();

  EXPECT_TRUE(logs.contains("[load_app_settings.campus] ✅ 引擎热重载已触发,新 dns.hosts 已加载"));
  EXPECT_TRUE(logs.contains("[load_app_settings.campus] 热重载后已重放用户选择 applied=2"));
  EXPECT_EQ(group_state_->replays, replays_before + 1);
  EXPECT_EQ(session_api_port(*core), port);
  // The reloaded engine still wants the same secret.
  engine::record_controller_secret(port, std::string(64, '0'));
  EXPECT_EQ(control_get(port, "/version").first, 401);
  engine::record_controller_secret(port, secret);
  EXPECT_EQ(control_get(port, "/version").first, 200);
}

TEST_F(HostsSnapshotTest, RefusedReloadIsLoggedAndNotFollowedByARestart) {
  testing::EnvGuard refuse("ENGINE_DOUBLE_SCRIPT", "PUT /configs=500");
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  testing::LogCapture logs;

  apply();

  EXPECT_TRUE(logs.contains(
      "[load_app_settings.campus] 引擎热重载失败,快照已更新但内核滞后(下次 restart 同步): "
      "engine_reload_failed[500 Internal Server Error|{\"message\":\"Internal Server Error\"}"));
  // A failed reload is only logged: the engine is not restarted and stays Running.
  EXPECT_FALSE(logs.contains("就地重启"));
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Running);
}

TEST_F(HostsSnapshotTest, PendingCampusDomainRestartsInsteadOfReloading) {
  // The probe of the restart meets a closed loopback port: refused at once.
  const testing::DeadPort closed;
  const CoreHandle core =
      started_core({core_testing::ss_node("c1", "campus.example", closed.port())});
  ASSERT_NE(core, nullptr);
  // Mapping the node's campus domain into extra hosts, with no probe result yet, makes the apply
  // restart the engine instead of sending a PUT.
  set_engine_extra_hosts({{"campus.example", {"127.0.0.1"}}});
  testing::LogCapture logs;

  apply();

  EXPECT_TRUE(logs.contains(
      "[load_app_settings.campus] 引擎在跑且 1 个在用的校园域名尚无探测结论,就地重启以重新探测"));
  EXPECT_TRUE(logs.contains("[load_app_settings.campus] ✅ 引擎已重启,校园网映射按新探测结果生效"));
  EXPECT_FALSE(logs.contains("[engine_hot_reload] PUT"));
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Running);
}

}  // namespace
}  // namespace quelt
