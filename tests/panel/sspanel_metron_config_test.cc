/*
 * Checks parse_sspanel_metron_config, which reads the operator's JSON of registration rules,
 * payment methods and shop classes into SSPanelMetronConfig. It also checks
 * set_sspanel_metron_config, which parses the same text into a shared SSPanelConfigCell. Parse
 * errors come back as text naming the fault with its line and column. A failed set leaves the
 * cell's previous value in place.
 */
#include "panel/sspanel_metron_config.h"

#include <gtest/gtest.h>

#include <string>

#include "panel/panel_fakes.h"
#include "support/log_capture.h"

namespace quelt::panel {
namespace {

using quelt::testing::LogCapture;

TEST(SSPanelMetronConfig, ReadsTheFullDocument) {
  // Unknown members such as extra are ignored, and the repeated "en" in i18n keeps its last value,
  // "b". Periods may be objects or positional arrays in the order cycle, price, shopId, bandwidth,
  // trafficPackageEnabled, trafficPackagePrice.
  auto config = parse_sspanel_metron_config(R"({
    "register": {"emailVerify": true, "emailSuffix": ["qq.com"]},
    "paymentMethods": [{"type": "alipay", "name": "支付宝"}],
    "shop": [{"classId": 2, "name": "Pro", "extra": {"any": [1]},
              "description": {"format": "html", "i18n": {"en": "a", "en": "b"}},
              "periods": [{"cycle": "month", "price": 30, "shopId": 7},
                          ["year", 300.5, 8, 100, true, 9.9]]}]
  })");
  ASSERT_TRUE(config) << config.error().text();
  SSPanelMetronConfig expected;
  // inviteForce is absent from the document and defaults to false.
  expected.register_ = SSPanelRegisterConfig{
      .emailVerify = true, .inviteForce = false, .emailSuffix = std::vector<std::string>{"qq.com"}};
  expected.paymentMethods = std::vector<SSPanelPaymentMethod>{{"alipay", "支付宝"}};
  expected.shop =
      std::vector<SSPanelShopConfig>{{.classId = 2,
                                      .name = "Pro",
                                      .description = SSPanelShopDescription{"html", {{"en", "b"}}},
                                      .periods = {{.cycle = "month", .price = 30.0, .shopId = 7},
                                                  {.cycle = "year",
                                                   .price = 300.5,
                                                   .shopId = 8,
                                                   .bandwidth = 100,
                                                   .trafficPackageEnabled = true,
                                                   .trafficPackagePrice = 9.9}}}};
  EXPECT_EQ(*config, expected);
}

TEST(SSPanelMetronConfig, FollowsTheFormat) {
  struct Row {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Rows show the rules. classId must be an integer, so 1.0 and "1" fail, and null is neither a
  // boolean nor a sequence. A struct member may not repeat, though a map key may. A struct also
  // reads from an array: "[]" fails while "[null]" is accepted, and a period needs at least cycle,
  // price and shopId.
  const Row rows[] = {
      {"{}", ""},
      {R"({"shop":[{"classId":1,"name":"A"}]})", ""},
      {R"({"shop":[{"classId":1}]})", "missing field `name` at line 1 column 22"},
      {R"({"shop":[{"classId":1.0,"name":"A"}]})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 23"},
      {R"({"shop":[{"classId":"1","name":"A"}]})",
       "invalid type: string \"1\", expected i64 at line 1 column 23"},
      {R"({"register":{"emailVerify":null}})",
       "invalid type: null, expected a boolean at line 1 column 31"},
      {R"({"shop":[],"shop":[]})", "duplicate field `shop` at line 1 column 17"},
      {R"({"shop":[{"classId":1,"name":"A","description":{"format":"x","i18n":{"en":1}}}]})",
       "invalid type: integer `1`, expected a string at line 1 column 75"},
      {R"({"shop":[{"classId":1,"name":"A","periods":null}]})",
       "invalid type: null, expected a sequence at line 1 column 47"},
      {"null", "invalid type: null, expected struct SSPanelMetronConfig at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[null]", ""},
      {"[]",
       "invalid length 0, expected struct SSPanelMetronConfig with 3 elements at line 1 "
       "column 2"},
      {R"({"shop":[{"classId":1,"name":"A","periods":[["m",1]]}]})",
       "invalid length 2, expected struct SSPanelShopPeriod with 6 elements at line 1 column 51"},
      {R"({"shop":[{"classId":1,"name":"A","periods":[["m",1,5]]}]})", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto config = parse_sspanel_metron_config(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(config) << config.error().text();
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error().text(), row.error);
    }
  }
  auto period =
      parse_sspanel_metron_config(R"({"shop":[{"classId":1,"name":"A","periods":[["m",1,5]]}],
      "register":[false,true]})");
  ASSERT_TRUE(period);
  EXPECT_EQ((*period->shop)[0].periods[0],
            (SSPanelShopPeriod{.cycle = "m", .price = 1.0, .shopId = 5}));
  EXPECT_EQ(period->register_, (SSPanelRegisterConfig{.emailVerify = false, .inviteForce = true}));
  EXPECT_EQ(parse_sspanel_metron_config("[null]")->shop, std::nullopt);
}

TEST(SetSSPanelMetronConfig, StoresOnlyWhatReads) {
  SSPanelConfigCell cell;
  LogCapture log;
  // json_len counts the bytes of the input: 35 here and 24 for the failing text below.
  ASSERT_TRUE(set_sspanel_metron_config(cell, R"({"shop":[{"classId":1,"name":"A"}]})"));
  auto failed = set_sspanel_metron_config(cell, R"({"shop":[{"classId":1}]})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "config_parse_failed");
  // The failed call must not have replaced the config stored by the first one.
  auto guard = lock_recover(cell, "sspanel_config");
  ASSERT_TRUE(guard->has_value());
  EXPECT_EQ((*guard)->shop->at(0).name, "A");
  EXPECT_TRUE(
      log.contains("ERROR proxy_ffi::quelt_core::panel: [Panel] SSPanel config 解析失败 "
                   "json_len=24b err=missing field `name` at line 1 column 22"));
  EXPECT_TRUE(
      log.contains("INFO proxy_ffi::quelt_core::panel: [Panel] set_sspanel_metron_config "
                   "入口 json_len=35b"));
}

}  // namespace
}  // namespace quelt::panel
