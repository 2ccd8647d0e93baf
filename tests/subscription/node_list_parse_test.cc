/*
 * Checks the whole-document entry point that turns subscription text into node JSON values with
 * the real parser. A failure comes back as display text: a category prefix followed by the
 * parser's message. An empty proxies list parses to no nodes rather than an error.
 */
#include "subscription/node_list_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "node_expect.h"

namespace quelt::subscription {
namespace {

TEST(ParseSubscriptionToJson, TurnsADocumentIntoNodeValuesWithTheRealParser) {
  const auto values = parse_subscription_to_json("trojan://pw@t.example:443#T\nss://" +
                                                 testing::b64("aes-256-gcm:pw") + "@s.example:1#S");
  ASSERT_TRUE(values.has_value()) << values.error();
  ASSERT_EQ(values->size(), 2u);
  EXPECT_EQ((*values)[0]["name"], "T");
  EXPECT_EQ((*values)[0]["protocol"]["type"], "trojan");
  EXPECT_EQ((*values)[1]["name"], "S");
  EXPECT_EQ((*values)[1]["protocol"]["type"], "shadowsocks");
}

TEST(ParseSubscriptionToJson, GivesTheDisplayTextOfAFailure) {
  EXPECT_EQ(parse_subscription_to_json(" \n").error(), "Invalid format: 订阅内容为空");
  EXPECT_EQ(subscription_parse_function()("{\"servers\": 5}").error(),
            "Parse error: SIP008 格式无效");
  const auto empty = parse_subscription_to_json("proxies: []");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quelt::subscription
