/*
 * Checks PreProxyRollbackGuard, which sits on the pre-proxy seam during a main-engine start. Once
 * armed, it acts at scope exit: a normal exit switches back to the standalone pre-proxy and logs
 * the rollback, while exit during exception unwinding only abandons the integration. A guard that
 * was never armed, or was disarmed, calls nothing.
 */
#include "core/lifecycle/pre_proxy_rollback.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

class RollbackRecorder final : public PreProxySeam {
 public:
  void switch_to_standalone(QueltCore&) override { calls.push_back("switch_to_standalone"); }
  void abandon_integration() override { calls.push_back("abandon_integration"); }
  std::vector<std::string> calls;
};

class PreProxyRollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_NE(core_, nullptr);
  }
  core_testing::TestCoreEnv env_;
  CoreHandle core_;
  RollbackRecorder pre_proxy_;
};

TEST_F(PreProxyRollbackTest, AnArmedGuardRestoresTheStandalonePreProxy) {
  testing::LogCapture logs;
  {
    PreProxyRollbackGuard guard(pre_proxy_, *core_);
    guard.arm();
  }
  EXPECT_EQ(pre_proxy_.calls, std::vector<std::string>{"switch_to_standalone"});
  EXPECT_TRUE(logs.contains("[QueltCore] 主引擎启动失败：回滚前置代理集成标记，恢复独立前置代理"));
}

TEST_F(PreProxyRollbackTest, ADisarmedOrUnarmedGuardDoesNothing) {
  {
    PreProxyRollbackGuard unarmed(pre_proxy_, *core_);
    PreProxyRollbackGuard disarmed(pre_proxy_, *core_);
    disarmed.arm();
    disarmed.disarm();
  }
  EXPECT_TRUE(pre_proxy_.calls.empty());
}

// The thrown error leaves the armed guard's scope by unwinding, so only the integration is
// abandoned and the rollback line is not logged.
TEST_F(PreProxyRollbackTest, UnwindingOnlyAbandonsTheIntegration) {
  testing::LogCapture logs;
  try {
    PreProxyRollbackGuard guard(pre_proxy_, *core_);
    guard.arm();
    throw std::runtime_error("start failed hard");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pre_proxy_.calls, std::vector<std::string>{"abandon_integration"});
  EXPECT_FALSE(logs.contains("回滚前置代理集成标记"));
}

}  // namespace
}  // namespace quelt
