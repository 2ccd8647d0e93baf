/*
 * Checks how subscription response headers are read. parse_subscription_userinfo turns
 * semicolon-separated counters into four signed 64-bit values. read_header_info gathers the known
 * headers into facts and returns none when nothing useful is set. Facts are compared through their
 * JSON dump, so every field is checked at once.
 */
#include "subscription/header_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::subscription {
namespace {

TEST(SubscriptionUserinfo, ReadsTheFourCounters) {
  struct Row {
    std::string_view text;
    std::vector<std::int64_t> upload_download_total_expire;
  };
  // Keys and values are trimmed, and keys match only in lower case. An unreadable number, a bare
  // key or an empty value leaves 0, and a leading plus is accepted. A later repeat of a key
  // replaces an earlier one. Both ends of the 64-bit range are kept, but 9223372036854775808
  // leaves 0.
  const Row rows[] = {
      {"upload=1; download=2;total=3 ;expire=", {1, 2, 3, 0}},
      {"upload=abc; download=+7", {0, 7, 0, 0}},
      {"upload=-5;total", {-5, 0, 0, 0}},
      {"upload = 1 = 2; Upload=9; expire=1700000000; expire=1800000000", {0, 0, 0, 1800000000}},
      {"total=9223372036854775807;download=-9223372036854775808;upload=9223372036854775808",
       {0, INT64_MIN, INT64_MAX, 0}},
      {"", {0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const SubscriptionHeaderInfo info = parse_subscription_userinfo(row.text);
    EXPECT_EQ((std::vector<std::int64_t>{info.upload, info.download, info.total, info.expire}),
              row.upload_download_total_expire);
    EXPECT_TRUE(info.profile_title.empty());
  }
}

TEST(SubscriptionHeaderFacts, ReadsVisibleAsciiHeadersOnly) {
  struct Row {
    std::string_view name;
    std::vector<http::HttpHeader> headers;
    std::optional<std::string> json;  // the facts, none when there are none
  };
  // Header names match in any case. A value with non-ASCII bytes or a unit suffix is dropped, and
  // zero counters and an empty title count as nothing. A trailing tab is trimmed, the first of two
  // titles wins and is kept as written, and an interval above the 32-bit range reads as 0.
  const Row rows[] = {
      {"none", {{"Content-Type", "text/plain"}}, std::nullopt},
      {"zeros only", {{"subscription-userinfo", "upload=0"}, {"Profile-Title", ""}}, std::nullopt},
      {"interval only",
       {{"profile-update-interval", "24"}},
       R"({"upload":0,"download":0,"total":0,"expire":0,"profile_title":"",)"
       R"("profile_update_interval_hours":24,"support_url":"","profile_web_page_url":""})"},
      {"interval with unit", {{"profile-update-interval", "24h"}}, std::nullopt},
      {"non-ASCII title", {{"profile-title", "机场"}}, std::nullopt},
      {"everything",
       {{"Subscription-Userinfo", "upload=1; download=2; total=3; expire=4"},
        {"profile-title", "base64:5py65Zy6"},
        {"PROFILE-UPDATE-INTERVAL", "+12"},
        {"support-url", "https://t.me/x\t"},
        {"profile-web-page-url", "https://example.com"},
        {"profile-title", "second"}},
       R"({"upload":1,"download":2,"total":3,"expire":4,"profile_title":"base64:5py65Zy6",)"
       R"("profile_update_interval_hours":12,"support_url":"https://t.me/x",)"
       R"("profile_web_page_url":"https://example.com"})"},
      {"interval out of range",
       {{"profile-update-interval", "4294967296"}, {"support-url", "s"}},
       R"({"upload":0,"download":0,"total":0,"expire":0,"profile_title":"",)"
       R"("profile_update_interval_hours":0,"support_url":"s","profile_web_page_url":""})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    http::HttpResponse response;
    response.status = 200;
    response.headers = row.headers;
    const auto info = read_header_info(response);
    ASSERT_EQ(info.has_value(), row.json.has_value());
    if (info) {
      EXPECT_EQ(json::dump(header_info_to_json(*info)), *row.json);
    }
  }
}

}  // namespace
}  // namespace quelt::subscription
