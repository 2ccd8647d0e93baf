#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <thread>

namespace quelt::sys {
namespace {

TEST(SystemInfo, ProcessorsAreAtLeastOneAndAtMostTheMachines) {
  auto processors = available_processors();
  ASSERT_TRUE(processors);
  EXPECT_GE(*processors, 1u);
  EXPECT_LE(*processors, std::thread::hardware_concurrency());
}

TEST(SystemInfo, HostNameAndKernelReleaseAreKnown) {
  auto name = host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(name->find('\0'), std::string::npos);
  EXPECT_TRUE(kernel_release().has_value());
}

TEST(SystemInfo, StackAddressesSkipAndStopAsAsked) {
  const auto all = stack_return_addresses(0, 64);
  ASSERT_GE(all.size(), 2u);
  const auto skipped = stack_return_addresses(1, 1);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(stack_return_addresses(0, 0).size(), 0u);
}

}  // namespace
}  // namespace quelt::sys
