/*
 * Tests parse_sspanel_metron_section, which reads the panel section either as a remote source
 * reference or as inline records: register, payment methods, shop classes and subscription hosts.
 * has_inline_part tells the two forms apart. The cases cover which forms count as a section and
 * how each inline record normalises its fields.
 */
#include "core/settings/sspanel_section.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json.h"

namespace quelt {
namespace {

std::optional<SspanelMetronSection> section(std::string_view text) {
  const auto v = json::parse(text).value();
  return parse_sspanel_metron_section(&v);
}

TEST(SspanelSection, FormsOfTheSection) {
  // Null, an array, a string, a number and a null pointer each give no section.
  for (const char* none : {"null", "[]", R"("")", "5"}) EXPECT_FALSE(section(none)) << none;
  EXPECT_FALSE(parse_sspanel_metron_section(nullptr));

  struct Row {
    const char* value;
    RemoteSourceRef source;
    bool inline_part;
  };
  // An empty object is a section with neither a source nor an inline part. A url combined with an
  // empty shop list sets no source and still counts as no inline part. An empty register object
  // alone makes the section inline.
  const Row rows[] = {
      {"{}", {}, false},
      {R"({"url":"https://s.test"})", {.url = "https://s.test"}, false},
      {R"({"url":"https://s.test","shop":[]})", {}, false},
      {R"({"source":{"url":"u","encrypted":true}})", {.url = "u", .encrypted = true}, false},
      {R"({"register":{}})", {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const auto got = section(row.value);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->source, row.source);
    EXPECT_EQ(got->has_inline_part(), row.inline_part);
  }
}

TEST(SspanelSection, InlineRecords) {
  // Suffixes lose their '@', are lower-cased and are deduplicated. A payment method with a blank
  // name takes its type, and the number entry is dropped. classId 2.0 and shopId "5" are not
  // integers, so both read as 0, while the price is read as 10.0. A description with empty i18n is
  // absent, and a non-string translation is dropped. A source in the list does not take the
  // subscription's domain.
  const auto got = section(R"({
    "register":{"emailSuffix":["@Abc.X","abc.x","Def"]},
    "paymentMethods":[{"type":"t1"},{"type":"t2","name":" "},3],
    "shop":[{"classId":2.0,"periods":[{"shopId":"5","price":10}],
             "description":{"format":"html","i18n":{}}},
            {"classId":-1,"description":{"i18n":{"en":"x","zh_CN":5}}}],
    "subscription":{"sources":[{"path":"/x"},5],"domain":"d"}})");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->register_.has_value());
  EXPECT_EQ(got->register_->emailSuffix, (std::vector<std::string>{"abc.x", "def"}));
  ASSERT_EQ(got->payment_methods.size(), 2U);
  EXPECT_EQ(got->payment_methods[1].name, "t2");
  ASSERT_EQ(got->shop.size(), 2U);
  EXPECT_EQ(got->shop[0].classId, 0);
  EXPECT_EQ(got->shop[0].periods[0].shopId, 0);
  EXPECT_EQ(got->shop[0].periods[0].price, 10.0);
  EXPECT_FALSE(got->shop[0].description.has_value());
  EXPECT_EQ(got->shop[1].classId, -1);
  ASSERT_TRUE(got->shop[1].description.has_value());
  EXPECT_EQ(got->shop[1].description->format, "");
  EXPECT_EQ(got->shop[1].description->i18n, (std::map<std::string, std::string>{{"en", "x"}}));
  ASSERT_TRUE(got->subscription.has_value());
  EXPECT_EQ(got->subscription->sources,
            (std::vector<SspanelSubscriptionSource>{{.domain = "", .path = "/x", .params = ""}}));
}

TEST(SspanelSection, SubscriptionTakesItsOwnHostWithoutASourceList) {
  // Without a sources list, the subscription's own domain, path and params form its single source.
  auto got =
      section(R"({"subscription":{"domain":"d","path":"/p","params":"a=1","enabled":true}})");
  ASSERT_TRUE(got->subscription.has_value());
  EXPECT_TRUE(got->subscription->enabled);
  EXPECT_EQ(
      got->subscription->sources,
      (std::vector<SspanelSubscriptionSource>{{.domain = "d", .path = "/p", .params = "a=1"}}));
  // A blank domain gives no source. A non-array sources value falls back to the subscription's own
  // host. An array subscription gives no subscription at all.
  got = section(R"({"subscription":{"domain":" ","path":"/p"}})");
  ASSERT_TRUE(got->subscription.has_value());
  EXPECT_TRUE(got->subscription->sources.empty());
  got = section(R"({"subscription":{"sources":"x","domain":"d"}})");
  EXPECT_EQ(got->subscription->sources.size(), 1U);
  EXPECT_FALSE(section(R"({"subscription":[]})")->subscription.has_value());
}

}  // namespace
}  // namespace quelt
