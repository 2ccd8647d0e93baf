/*
 * Covers how class numbers become plan names and how the /getusershops list becomes PanelPlan
 * entries. resolve_class_name looks first at the operator's shop config, then at a ClassNameCache
 * filled by one fetch of the shop list. If both miss, it answers "Class N" without caching it.
 * fetch_plans_from_api groups shops by the class in their content and fills one price slot per
 * period, and config names and descriptions override what the panel sends.
 */
#include "panel/sspanel_shop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/panel_fakes.h"
#include "panel/sspanel.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::panel {
namespace {

using quelt::testing::Answer;
using quelt::testing::HttpServer;
using quelt::testing::LogCapture;

// A shop of the list; `content` is the text of its "content" member.
json::Value shop(std::int64_t id, std::string name, json::Value price, json::Value content) {
  json::Value out = {{"id", id}, {"name", std::move(name)}, {"price", std::move(price)}};
  // A null content leaves the member out entirely rather than storing null.
  if (!content.is_null()) out["content"] = std::move(content);
  return out;
}

// The content is JSON text inside a string, not a nested object; expire counts days, as the period
// rows show.
std::string shop_content(std::int64_t class_id, std::int64_t expire, std::int64_t bandwidth = 0) {
  return json::dump(json::Value{{"class", class_id}, {"expire", expire}, {"bandwidth", bandwidth}});
}

class SSPanelShopTest : public ::testing::Test {
 protected:
  void serve_shops(const std::vector<json::Value>& shops) {
    json::Value reply = {{"ret", 1}, {"arr", {{"shops", shops}}}};
    server_.answer("GET", "/getusershops", Answer::text(200, json::dump(reply)));
  }
  SSPanelClient client(std::optional<SSPanelMetronConfig> config = std::nullopt) const {
    SSPanelClient c(server_.url(""), "", std::nullopt, std::move(config));
    // All clients of one test share cache_, so a name cached through one client is seen by the
    // next.
    c.set_class_name_cache(cache_);
    return c;
  }

  HttpServer server_;
  std::shared_ptr<ClassNameCache> cache_ = std::make_shared<ClassNameCache>();
  Session session_{.token = "PHPSESSID=shop-test",
                   .panel_url = server_.url(""),
                   .panel_type = PanelType::SSPanelMetron,
                   .api_prefix = std::nullopt};
};

TEST_F(SSPanelShopTest, OperatorNamesWinWithoutARequest) {
  serve_shops({shop(1, "Panel Name", 1, shop_content(3, 30))});
  SSPanelMetronConfig config;
  config.shop = std::vector<SSPanelShopConfig>{{.classId = 3, .name = "Operator"},
                                               {.classId = 4, .name = ""}};
  // Config names are returned as they stand, even an empty one, and no request is made.
  EXPECT_EQ(resolve_class_name(client(config), session_, 3), "Operator");
  EXPECT_EQ(resolve_class_name(client(config), session_, 4), "");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SSPanelShopTest, FallsBackToTheClassNumber) {
  serve_shops({});
  LogCapture log;
  EXPECT_EQ(resolve_class_name(client(), session_, 3), "Class 3");
  EXPECT_EQ(resolve_class_name(client(), session_, 3), "Class 3");
  EXPECT_EQ(server_.requests().size(), 2u);  // the fallback is not cached
  EXPECT_TRUE(
      log.contains("WARN proxy_panel::sspanel: [sspanel] resolve_class_name class_id=3 "
                   "OSS/API 都未命中 → 兜底 \"Class 3\""));

  // A refused shop list is logged and still ends in the "Class N" fallback.
  server_.answer("GET", "/getusershops", Answer::text(200, R"({"ret":0,"msg":"未登录"})"));
  EXPECT_EQ(resolve_class_name(client(), session_, 5), "Class 5");
  EXPECT_TRUE(
      log.contains("WARN proxy_panel::sspanel: [sspanel] resolve_class_name 拉 "
                   "/getusershops 失败: API error: 未登录"));
}

TEST_F(SSPanelShopTest, CachesEveryClassOfTheShopList) {
  serve_shops({shop(1, "基础月付", 10, shop_content(1, 30)),
               shop(2, "高级年付", 100, shop_content(2, 365))});
  // Names are the shop names with their period words cut. One fetch caches every class in the
  // list, so the second lookup makes no request.
  EXPECT_EQ(resolve_class_name(client(), session_, 2), "高级");
  EXPECT_EQ(resolve_class_name(client(), session_, 1), "基础");
  EXPECT_EQ(server_.requests().size(), 1u);
  // Another panel address does not see these names.
  EXPECT_EQ(cache_->find("http://other.example", 1), std::nullopt);
}

TEST_F(SSPanelShopTest, BuildsOnePlanPerClass) {
  serve_shops({
      shop(11, "Pro 月付", 10, shop_content(2, 30, 100)),
      shop(12, "Pro 年付", "100", shop_content(2, 365, 300)),
      shop(20, "Gift", "9.90", "free text"),
      shop(21, "Other", " 9.90", "more text"),
      shop(30, "Bad", json::Value(), json::Value()),
  });
  SSPanelMetronConfig config;
  config.shop = std::vector<SSPanelShopConfig>{
      {.classId = 2,
       .name = "Pro",
       .description = SSPanelShopDescription{" Text/HTML ", {{"en", "Fast"}, {"de", "Schnell"}}}}};
  LogCapture log;
  auto plans = fetch_plans_from_api(client(config), session_);
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);

  // Shops whose content is absent or not class JSON fall into one plan with id 0. It keeps the
  // first shop's name and content, while each later shop rewrites the one-time period, so shop
  // 30's null price leaves 0. Prices are in hundredths: 10 becomes 1000 and "100" becomes 10000.
  PanelPlan gifts;
  gifts.id = 0;
  gifts.name = "Gift";
  gifts.content = "free text";
  gifts.onetime_price = 0;  // the later shops of the group overwrite the period
  gifts.onetime_shop_id = 30;
  gifts.show = true;
  EXPECT_EQ((*plans)[0], gifts);

  // For class 2 the config name and description win: " Text/HTML " normalises to html and "de" is
  // dropped. transfer_enable 300 is the bandwidth of the year shop, listed after the month one.
  PanelPlan pro;
  pro.id = 2;
  pro.name = "Pro";
  pro.month_price = 1000;
  pro.month_shop_id = 11;
  pro.year_price = 10000;
  pro.year_shop_id = 12;
  pro.transfer_enable = 300;
  pro.show = true;
  pro.description_format = "html";
  pro.description_i18n = std::map<std::string, std::string>{{"en", "Fast"}};
  EXPECT_EQ((*plans)[1], pro);
  EXPECT_TRUE(
      log.contains("DEBUG proxy_panel::sspanel: [sspanel] fetch_plans_from_api class=2 "
                   "命中 OSS 描述 format=html locales=[\"en\"]"));
  EXPECT_TRUE(
      log.contains("INFO proxy_panel::sspanel: [sspanel] fetch_plans_from_api 合并 2 个套餐"));
}

TEST_F(SSPanelShopTest, ReadsPricesAndPeriods) {
  // expire in days picks the period: 0 is one-time, 31 month, 32 and 93 quarter, 94 and 186 half
  // year, 187 year. A price with a leading space, " 9.90", reads as 0, while "9.90" gives 990.
  serve_shops({shop(1, "a", "9.90", shop_content(1, 0)), shop(2, "b", " 9.90", shop_content(2, 31)),
               shop(3, "c", 1, shop_content(3, 32)), shop(4, "d", 1, shop_content(4, 93)),
               shop(5, "e", 1, shop_content(5, 94)), shop(6, "f", 1, shop_content(6, 186)),
               shop(7, "g", 1, shop_content(7, 187))});
  auto plans = fetch_plans_from_api(client(), session_);
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 7u);
  EXPECT_EQ((*plans)[0].onetime_price, 990);
  EXPECT_EQ((*plans)[1].month_price, 0);
  EXPECT_EQ((*plans)[2].quarter_price, 100);
  EXPECT_EQ((*plans)[3].quarter_price, 100);
  EXPECT_EQ((*plans)[4].half_year_price, 100);
  EXPECT_EQ((*plans)[5].half_year_price, 100);
  EXPECT_EQ((*plans)[6].year_price, 100);
}

TEST_F(SSPanelShopTest, AnswersAnEmptyListForAMalformedShopList) {
  // shops as an object rather than an array still succeeds, with no plans.
  server_.answer("GET", "/getusershops", Answer::text(200, R"({"ret":1,"arr":{"shops":{}}})"));
  auto plans = fetch_plans_from_api(client(), session_);
  ASSERT_TRUE(plans);
  EXPECT_TRUE(plans->empty());
}

TEST(PlanBaseName, StripsPeriodWords) {
  struct Row {
    std::string name;
    std::string expected;
  };
  // A trailing period word is cut, then trailing separators and spaces, and a name made only of
  // period words becomes empty. In "月付-" the dash sits after the word, so 月付 is kept.
  const Row rows[] = {
      {"高级半年付套餐", "高级"},
      {"Pro 月付", "Pro"},
      {"标准套餐-月付", "标准套餐"},
      {"月付", ""},
      {" 季度套餐 ", ""},
      {"Basic—", "Basic"},
      {"旗舰年", "旗舰"},
      {"VIP 半年", "VIP"},
      {"Max", "Max"},
      {"月付-", "月付"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plan_base_name(row.name), row.expected);
  }
}

TEST(NormalizeShopDescription, PicksFormatAndLocales) {
  using Map = std::map<std::string, std::string>;
  // The format is trimmed, lowercased and mapped to html, json or markdown. A "de" entry and blank
  // texts are dropped, and when no locale is left the result is nullopt.
  EXPECT_EQ(normalize_shop_description({" Text/HTML ", {{"en", "a"}}}),
            std::pair(std::string("html"), Map{{"en", "a"}}));
  EXPECT_EQ(normalize_shop_description({"application/json", {{"zh_CN", "b"}}})->first, "json");
  EXPECT_EQ(normalize_shop_description({"md", {{"ja", "c"}}})->first, "markdown");
  EXPECT_EQ(normalize_shop_description({"html", {{"de", "x"}, {"en", " "}}}), std::nullopt);
}

}  // namespace
}  // namespace quelt::panel
