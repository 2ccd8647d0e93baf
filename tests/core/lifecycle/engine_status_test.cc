/*
 * Checks how engine_status_from_state turns an engine state and a standby flag into the
 * EngineStatus a caller sees. It also checks that engine_status on a live core follows both the
 * engine and the shared standby state. The error table pins each AdapterError to its code, params
 * and detail text.
 */
#include "core/lifecycle/engine_status.h"

#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "engine/engine_fixture.h"

namespace quelt {
namespace {

using engine::AdapterError;
using engine::EngineState;

// Several error kinds share a code: wintun_missing shares engine_binary_missing, and four kinds
// fold into engine_start_failed with no params. Only the detail tells those apart, and params
// appear only where the error holds a number or a message.
TEST(EngineStatusFromState, ErrorTable) {
  struct Row {
    AdapterError error;
    std::string code;
    std::vector<std::string> params;
    std::string detail;
  };
  const Row rows[] = {
      {AdapterError::process_died(-9), "engine_process_died", {"-9"}, "process_died(code=-9)"},
      {AdapterError::start_timeout(), "engine_start_timeout", {}, "start_timeout"},
      {AdapterError::binary_missing(), "engine_binary_missing", {}, "binary_missing"},
      {AdapterError::wintun_missing(), "engine_binary_missing", {}, "wintun_missing"},
      {AdapterError::tun_config_write_failed("d"), "engine_start_failed", {},
       "tun_config_write_failed: d"},
      {AdapterError::tun_start_failed("d"), "engine_start_failed", {}, "tun_start_failed: d"},
      {AdapterError::tun_exited("utun gone"), "engine_tun_exited", {"utun gone"},
       "tun_exited: utun gone"},
      {AdapterError::start_failed("x"), "engine_start_failed", {}, "start_failed: x"},
      {AdapterError::start_retries_exhausted(5), "engine_start_retries_exhausted", {"5"},
       "start_retries_exhausted(attempts=5)"},
      {AdapterError::other("o"), "engine_start_failed", {}, "other: o"},
  };
  for (const Row& row : rows) {
    // Labels any failure with the row's detail so a mismatch names the error it came from.
    SCOPED_TRACE(row.detail);
    // The standby flag is true here and a failed state still gives Error, so standby never hides a
    // failure.
    const EngineStatus status = engine_status_from_state(EngineState::failed(row.error), true);
    EXPECT_EQ(status, (EngineStatus{.kind = EngineStatus::Kind::Error,
                                    .code = row.code,
                                    .params = row.params,
                                    .detail = row.detail}));
  }
}

// Standby changes only the Running kind; idle, starting and stopping pass through unchanged even
// with the flag set.
TEST(EngineStatusFromState, StandbyOnlyReplacesRunning) {
  using K = EngineStatus::Kind;
  EXPECT_EQ(engine_status_from_state(EngineState::running(), true).kind, K::Standby);
  EXPECT_EQ(engine_status_from_state(EngineState::running(), false).kind, K::Running);
  EXPECT_EQ(engine_status_from_state(EngineState::idle(), true).kind, K::Idle);
  EXPECT_EQ(engine_status_from_state(EngineState::starting(), true).kind, K::Starting);
  EXPECT_EQ(engine_status_from_state(EngineState::stopping(), true).kind, K::Stopping);
}

TEST(EngineStatus, StandbyEngineReportsStandbyUntilStopped) {
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Idle);

  engine::testing_support::EngineDirs dirs;
  ASSERT_TRUE(core->read_engine()->start(engine::testing_support::start_params(dirs)).has_value());
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Running);
  // Setting the process-wide standby flag on the env's statics is enough to turn Running into
  // Standby without touching the engine.
  env.statics().standby_state.lock_plain()->active = true;
  EXPECT_EQ(engine_status(*core).kind, EngineStatus::Kind::Standby);
}

}  // namespace
}  // namespace quelt
