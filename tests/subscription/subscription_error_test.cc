#include "subscription/subscription_error.h"

#include <gtest/gtest.h>

namespace quelt::subscription {
namespace {

TEST(SubscriptionError, TextPutsTheMessageIntoTheKindsTemplate) {
  EXPECT_EQ(SubscriptionError::parse("未找到 proxies 列表").text(),
            "Parse error: 未找到 proxies 列表");
  EXPECT_EQ(SubscriptionError::network("HTTP 403 Forbidden").text(),
            "Network error: HTTP 403 Forbidden");
  EXPECT_EQ(SubscriptionError::invalid_format("订阅内容为空").text(),
            "Invalid format: 订阅内容为空");
  EXPECT_EQ(SubscriptionError::decode("x").text(), "Decode error: x");
  EXPECT_EQ(SubscriptionError::decode("x").kind, SubscriptionError::Kind::Decode);
}

}  // namespace
}  // namespace quelt::subscription
