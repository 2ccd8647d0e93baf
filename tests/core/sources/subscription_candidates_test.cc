/*
 * Tests how the list of candidate subscription URLs is built for a panel session. Two free
 * functions are checked on their own: append_subscription_params adds query items, and
 * sspanel_template_urls fills host, path and params templates with a token. The fixture points a
 * session at a local HttpServer acting as the panel and feeds it fixed CandidateInputs. This lets
 * subscription_candidates be checked while the panel answers, fails, rejects the session or
 * returns a token that cannot be used. The core remembers a panel link per session-token
 * fingerprint; later calls fall back on it, and a rejection clears it.
 */
#include "core/sources/subscription_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "core/session/panel_subscription.h"
#include "core/session/session.h"
#include "core/sources/known_panel_link.h"
#include "platform/json.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;
using Urls = std::vector<std::string>;

// Whitespace-only items are skipped and the rest are kept as written, leading space included. "?"
// starts the query unless the URL already has one, in which case "&" is used, and an empty URL
// stays empty.
TEST(AppendSubscriptionParams, NonBlankItemsJoinedAfterTheRightSeparator) {
  const std::vector<std::string> params = {"a=1", "  ", " b=2"};
  EXPECT_EQ(append_subscription_params({"https://h/s", "https://h/s?t=1", ""}, params),
            (Urls{"https://h/s?a=1& b=2", "https://h/s?t=1&a=1& b=2", ""}));
  // When every item is blank, the URL comes back untouched, without a trailing "?".
  EXPECT_EQ(append_subscription_params({"https://h/s"}, std::vector<std::string>{" "}),
            Urls{"https://h/s"});
}

TEST(SspanelTemplateUrls, HostsPathsAndParams) {
  // The domain is trimmed and loses its trailing slash, and a missing scheme becomes https. A path
  // without {token} gets the token appended, and a leading "?" or "&" in params becomes "?". The
  // "//" domain yields no URL, and the last source spells the first one's URL another way, so that
  // URL is listed once.
  const SspanelSubscriptionConfig config{
      .sources = {{.domain = " sub.example/ ", .path = "/link/{token}", .params = "?sub=3"},
                  {.domain = "http://b.example", .path = "/s/", .params = "&x=1"},
                  {.domain = "c.example", .path = "", .params = ""},
                  {.domain = "//", .path = "p", .params = ""},
                  {.domain = "https://sub.example", .path = "link/{token}", .params = "sub=3"}},
      .enabled = true};
  EXPECT_EQ(sspanel_template_urls(config, "T0k"),
            (Urls{"https://sub.example/link/T0k?sub=3", "http://b.example/s/T0k?x=1",
                  "https://c.example/T0k"}));
}

class SubscriptionCandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }

  // Builds session JSON for the given token, pointed at the local panel, with V2Board as the
  // default type.
  std::string session(std::string token, panel::PanelType type = panel::PanelType::V2Board) {
    return session_to_json(
        {.token = std::move(token), .panel_url = panel_.url(""), .panel_type = type});
  }

  // Makes the panel's getSubscribe reply carry the given subscribe link and token inside "data".
  void panel_answers(std::string link, std::string token) {
    panel_.answer(
        "GET", "/api/v1/user/getSubscribe",
        Answer::text(
            200, json::dump(json::Value{{"data", {{"subscribe_url", link}, {"token", token}}}})));
  }

  testing::HttpServer panel_;
  core_testing::TestCoreEnv env_;
  CoreHandle core_;
  // The blank subscription URL, the object without "url" and the bare "/" URL are dropped, leaving
  // one subscription base and one API base. The prefix goes between a base and the token.
  CandidateInputs inputs_{.subscription_urls_json = R"(["https://s.example/",""])",
                          .api_urls_json = R"([{"url":"https://a.example/"},{"x":1},{"url":"/"}])",
                          .subscription_prefix = "/sub"};
};

TEST_F(SubscriptionCandidatesTest, TheLinkIsRememberedForItsAccountOnly) {
  panel_answers("https://p.example/link/T", "T");
  const SubscriptionCandidates answered = subscription_candidates(*core_, session("tok"), inputs_);
  EXPECT_EQ(answered.answer.kind, PanelAnswer::Kind::Answered);
  // The order is: the panel's link, then subscription base plus prefix plus token, then API base
  // plus prefix plus token, then the API base's client subscribe path. Token T comes from the
  // panel's reply, not from the session's tok.
  EXPECT_EQ(answered.urls,
            (Urls{"https://p.example/link/T", "https://s.example/sub/T", "https://a.example/sub/T",
                  "https://a.example/api/v1/client/subscribe?token=T"}));

  // The panel is down now: the link comes back for the same token only,
  // and the session token stands in for the panel's.
  panel_.answer("GET", "/api/v1/user/getSubscribe", Answer::text(500, "down"));
  testing::LogCapture log;
  const SubscriptionCandidates same = subscription_candidates(*core_, session("tok"), inputs_);
  EXPECT_EQ(same.answer.kind, PanelAnswer::Kind::NoAnswer);
  // The remembered link still leads, and with no panel token the session's own token fills the
  // token URLs.
  EXPECT_EQ(same.urls.front(), "https://p.example/link/T");
  EXPECT_EQ(same.urls.back(), "https://a.example/api/v1/client/subscribe?token=tok");
  EXPECT_TRUE(log.contains("[订阅候选] panel_get_subscription 失败（非致命）"));
  // A different token has no remembered link, so its list starts at the first built URL.
  const SubscriptionCandidates other = subscription_candidates(*core_, session("other"), inputs_);
  EXPECT_EQ(other.urls.front(), "https://s.example/sub/other");

  // A rejected session forgets the link and yields no URL.
  panel_.answer("GET", "/api/v1/user/getSubscribe", Answer::text(401, R"({"message":"x"})"));
  const SubscriptionCandidates rejected = subscription_candidates(*core_, session("tok"), inputs_);
  EXPECT_EQ(rejected.answer.kind, PanelAnswer::Kind::AuthInvalid);
  ASSERT_TRUE(rejected.answer.rejection);
  EXPECT_EQ(rejected.answer.rejection->code, "panel_auth_invalid");
  EXPECT_TRUE(rejected.urls.empty());
  // The link was stored under the fingerprint of the session token, and the 401 removed it.
  EXPECT_EQ(known_panel_link_for(*core_, token_fingerprint("tok")), std::nullopt);
}

TEST_F(SubscriptionCandidatesTest, TokensThatCannotServeMakeNoTokenUrls) {
  // A cookie where the panel's token belongs.
  panel_answers("https://p.example/l", "uid=1; PHPSESSID=x");
  // The cookie-shaped token builds no URL, leaving only the panel's link.
  EXPECT_EQ(subscription_candidates(*core_, session("tok"), inputs_).urls,
            Urls{"https://p.example/l"});

  // An SSPanel session whose panel does not answer: its own token (the
  // stored credentials) never makes a URL.
  const SubscriptionCandidates sspanel = subscription_candidates(
      *core_, session("YUBiLmV4YW1wbGU6cHc=", panel::PanelType::SSPanelMetron), inputs_);
  EXPECT_EQ(sspanel.answer.kind, PanelAnswer::Kind::NoAnswer);
  EXPECT_TRUE(sspanel.urls.empty());

  // No session, no remembered link for it: nothing, and no panel request.
  const std::size_t asked = panel_.requests().size();
  // A blank session is never sent to the panel, as the unchanged request count shows.
  EXPECT_TRUE(subscription_candidates(*core_, " ", inputs_).urls.empty());
  EXPECT_EQ(panel_.requests().size(), asked);
}

}  // namespace
}  // namespace quelt
