#include "core/guard/app_manage.h"

#include <gtest/gtest.h>

#include "core/core_fixture.h"

namespace quelt {
namespace {

TEST(StopAppManage, FindsNoHeartbeatRunning) {
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  ASSERT_TRUE(core);
  EXPECT_EQ(stop_app_manage(*core), R"({"status":"not_running"})");
}

}  // namespace
}  // namespace quelt
