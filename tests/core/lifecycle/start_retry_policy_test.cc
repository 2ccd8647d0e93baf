/*
 * Checks the start-retry policy. retry_without_remote_rules decides whether a failed engine start
 * is worth retrying with the remote rules removed. It says yes only for config errors, start
 * failures and process exits, and only when at least one remote rule was merged and no disabled
 * reason is already set. A TUN failure or a port already in use is never retried, and neither is a
 * missing binary, a timeout or a user cancel.
 */
#include "core/lifecycle/start_retry_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt {
namespace {

using engine::EngineError;

TEST(StartRetryPolicy, RetriesOnlyFailuresRemoteRulesMayCause) {
  // merged is the number of merged remote rules; disabled_reason, when not empty, means the rules
  // were already turned off.
  struct Case {
    std::string name;
    EngineError error;
    std::string disabled_reason;
    std::size_t merged;
    bool retry;
  };
  const std::vector<Case> cases = {
      {"config error with merged rules", EngineError::config_error("bad rule"), "", 1, true},
      {"start failure", EngineError::start_failed("process_exited(code=1)"), "", 2, true},
      {"process exit", EngineError::process_exited(1), "", 1, true},
      {"tun interface missing", EngineError::start_failed("tun_iface_not_up(utun9)"), "", 1, false},
      {"tun error", EngineError::start_failed("engine_tun_error: x"), "", 1, false},
      {"tun reported off", EngineError::start_failed("engine_reports_tun_disabled(x)"), "", 1,
       false},
      {"tun status unknown", EngineError::start_failed("engine_tun_status_unknown"), "", 1, false},
      {"port taken, in the engine's words",
       EngineError::start_failed("mihomo 启动中退出 (code: 1) | level=fatal msg=\"listen tcp "
                                 ":7890: bind: address already in use\""),
       "", 1, false},
      {"no rules merged", EngineError::config_error("bad"), "", 0, false},
      {"rules already off", EngineError::config_error("bad"), "ui_rrule_reason_engine_reject", 1,
       false},
      {"binary missing", EngineError::binary_not_found("/x"), "", 1, false},
      {"timeout", EngineError::timeout("t"), "", 1, false},
      {"user cancelled", EngineError::user_cancelled(), "", 1, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(retry_without_remote_rules(row.error, row.disabled_reason, row.merged), row.retry);
  }
}

// The TUN marker is recognised even with a "verify: " prefix in front of it, and the refusal is
// logged with its reason.
TEST(StartRetryPolicy, SaysWhyATunFailureIsNotRetried) {
  testing::LogCapture logs;
  EXPECT_FALSE(start_failure_may_come_from_remote_rules(
      EngineError::start_failed("verify: tun_iface_not_up(Meta)")));
  EXPECT_TRUE(logs.contains("[engine_start] TUN 失败与远程规则无关，不做摘除重试"));
}

}  // namespace
}  // namespace quelt
