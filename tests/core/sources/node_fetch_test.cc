/*
 * Tests fetch_nodes_for_ui against local HTTP servers standing in for the panel, the main
 * subscription hosts and an operator source. The tests check the order of candidate URLs,
 * encryption of middleware paths, rate attachment, handling of a rejected session and of missing
 * sources, and replace-all results; build_candidate_inputs is tested on its own. Results are JSON
 * envelope strings whose nodes_json field is itself a JSON string, so the helpers parse twice.
 * Logs are captured and scanned for token-like secrets. The end-to-end fixture passes the merged
 * list to an engine start and checks that each name shows up among the engine's proxies.
 */
#include "core/sources/node_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "core/session/panel_subscription.h"
#include "core/session/session.h"
#include "core/settings/app_settings.h"
#include "core/sources/known_panel_link.h"
#include "core/started_core.h"
#include "platform/json.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/middleware_path.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

using testing::Answer;
using testing::HttpServer;
using testing::RecordedRequest;

// Token-like texts, so that any of them in a log line would be a leak.
constexpr std::string_view kSessionToken = "SessTok3n0123456789";
constexpr std::string_view kSubToken = "SubTok3n0123456789ab";
constexpr std::string_view kMiddlewareKey = "MwKey0123456789a";  // 16 bytes

// Both lists hold a node named A on different servers, so merging them forces one A to be renamed.
// mainpw is among the texts the log scan treats as secret.
constexpr std::string_view kMainNodes =
    "trojan://mainpw@a.example:443#A\ntrojan://mainpw@b.example:443#B\n";
constexpr std::string_view kExtraNodes =
    "trojan://extrapw@x.example:443#A\ntrojan://extrapw@c.example:443#C\n";
// The panel path that hands out the subscribe URL and the subscription token.
constexpr std::string_view kGetSubscribe = "/api/v1/user/getSubscribe";

std::string text_of(std::string_view view) { return std::string(view); }

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // On a parse failure this records a test failure and returns an empty Value, so callers keep
  // going instead of crashing.
  return value ? *value : json::Value();
}

json::Value nodes_of(const std::string& envelope) {
  // nodes_json is a JSON text nested inside the envelope. A missing field falls back to "[]",
  // which yields an empty list.
  return parsed(parsed(envelope).value("nodes_json", "[]"));
}

std::vector<std::string> names_of(const std::string& envelope) {
  std::vector<std::string> names;
  // A node without a name contributes "", so positions still line up with the node list.
  for (const json::Value& node : nodes_of(envelope)) names.push_back(node.value("name", ""));
  return names;
}

std::vector<std::string> targets_of(const HttpServer& server) {
  std::vector<std::string> targets;
  for (const RecordedRequest& request : server.requests()) {
    // The target is rebuilt as path plus "?query" only when there is a query, so the expectations
    // can match full request targets.
    targets.push_back(request.query.empty() ? request.path : request.path + "?" + request.query);
  }
  return targets;
}

void expect_no_secret_in(const testing::LogCapture& log) {
  for (const std::string& line : log.lines()) {
    // Only the first four and the last four bytes of the 16-byte key are checked, so even a
    // fragment of it in a log counts as a leak.
    for (std::string_view secret : {kSessionToken, kSubToken, kMiddlewareKey.substr(0, 4),
                                    kMiddlewareKey.substr(12), std::string_view("mainpw")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// The cached config is used until the settings carry their own subscription section. Once that
// section exists but its subscription is reset, and nothing is cached, the result is nullopt. The
// api urls JSON keeps only the url field.
TEST(BuildCandidateInputs, TheSettingsSspanelSectionWinsOverTheCachedOne) {
  AppSettings settings;
  settings.api_settings.urls = {{.url = "https://a.example/x", .is_subscription = true}};
  settings.api_settings.subscription_urls = {"https://s.example"};
  const SspanelSubscriptionConfig cached{.sources = {{.domain = "cached.example"}}};
  CandidateInputs inputs = build_candidate_inputs(settings, cached);
  EXPECT_EQ(inputs.api_urls_json, R"([{"url":"https://a.example/x"}])");
  EXPECT_EQ(inputs.subscription_urls_json, R"(["https://s.example"])");
  EXPECT_EQ(inputs.sspanel_subscription, cached);

  const SspanelSubscriptionConfig published{.sources = {{.domain = "pub.example"}},
                                            .enabled = true};
  settings.sspanel_metron_config = SspanelMetronSection{.subscription = published};
  EXPECT_EQ(build_candidate_inputs(settings, cached).sspanel_subscription, published);
  settings.sspanel_metron_config->subscription.reset();
  EXPECT_EQ(build_candidate_inputs(settings, std::nullopt).sspanel_subscription, std::nullopt);
}

// Panel, main subscription hosts and one operator source, each a local
// server, around a test core.
class NodeFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }

  // The session carries the session token and points at panel_, so every fetch starts by asking
  // panel_ for the subscription.
  std::string session_json() const {
    return session_to_json({.token = std::string(kSessionToken),
                            .panel_url = panel_.url(""),
                            .panel_type = panel::PanelType::V2Board});
  }

  // An empty subscribe_url, as one test passes, leaves the fetch with no panel link to try.
  void panel_answers(std::string_view subscribe_url) {
    panel_.answer(
        "GET", text_of(kGetSubscribe),
        Answer::text(200,
                     json::dump(json::Value{
                         {"data", {{"subscribe_url", subscribe_url}, {"token", kSubToken}}}})));
  }

  // This writes into the core's cached_extra_subs, so it needs core_ from SetUp.
  void enable_operator_source() {
    sources_.answer("GET", "/extra", Answer::text(200, text_of(kExtraNodes)));
    ExtraSubscriptionsConfig section;
    section.enabled = true;
    section.sources = {{.id = "op", .url = sources_.url("/extra")}};
    *lock_recover(core_->cached_extra_subs, "cached_extra_subs") = section;
  }

  // Members are destroyed in reverse order, so core_ goes before the servers it talked to.
  HttpServer panel_;
  HttpServer hosts_;
  HttpServer sources_;
  core_testing::TestCoreEnv env_;
  CoreHandle core_;
  AppSettings settings_;
};

// Traced order: the panel link first; then each subscription URL with the prefix and token; then
// the API URL with the same suffix; and last, the API URL's client subscribe path with the token
// as a query. Only the last is answered. The blank param " " is dropped, and the rest are joined
// with "&" after any existing query.
TEST_F(NodeFetchTest, CandidatesAreTriedInOrderWithTheOperatorsParams) {
  const std::string token(kSubToken);
  panel_answers(hosts_.url("/link/" + token));
  settings_.api_settings.subscription_urls = {hosts_.url("/")};
  settings_.api_settings.urls = {{.url = hosts_.url("/panelapi/")}};
  settings_.api_settings.subscription_prefix = "/sub";
  settings_.subscription_params = {"a=1", " ", "b=2"};
  hosts_.answer("GET", "/panelapi/api/v1/client/subscribe", Answer::text(200, text_of(kMainNodes)));
  testing::LogCapture log;

  auto envelope = fetch_nodes_for_ui(*core_, session_json(), settings_);

  ASSERT_TRUE(envelope.has_value()) << to_string(envelope.error());
  EXPECT_EQ(targets_of(hosts_), (std::vector<std::string>{
                                    "/link/" + token + "?a=1&b=2",
                                    "/sub/" + token + "?a=1&b=2",
                                    "/panelapi/sub/" + token + "?a=1&b=2",
                                    "/panelapi/api/v1/client/subscribe?token=" + token + "&a=1&b=2",
                                }));
  // source_url records the candidate that succeeded, with the params included.
  EXPECT_EQ(parsed(*envelope)["source_url"],
            hosts_.url("/panelapi/api/v1/client/subscribe?token=" + token + "&a=1&b=2"));
  EXPECT_EQ(names_of(*envelope), (std::vector<std::string>{"A", "B"}));
  // A successful fetch also caches its nodes_json text in the core.
  EXPECT_EQ(*lock_recover(core_->last_nodes_json, "last_nodes_json"),
            parsed(*envelope)["nodes_json"].get<std::string>());
  // configured=0 although settings list URLs, while total=4 counts every candidate tried above.
  EXPECT_TRUE(
      log.contains("[订阅候选] 候选就绪 has_panel_link=true used_known_link=false "
                   "has_sub_token=true configured=0 total=4"));
  EXPECT_TRUE(log.contains("method=fetch_nodes_for_ui url_count=4"));
  expect_no_secret_in(log);
}

std::string decrypted_path(const RecordedRequest& request) {
  return testing::decrypted_middleware_path(request, kMiddlewareKey, "/mw")
      .value_or("not decrypted: " + request.path);
}

TEST_F(NodeFetchTest, ApiHostUrlsTravelEncryptedWithOneIv) {
  HttpServer api("127.0.0.2");
  panel_answers("");
  settings_.api_settings.urls = {{.url = api.url("/")}};
  settings_.api_settings.subscription_urls = {hosts_.url("")};
  settings_.api_settings.subscription_prefix = "/sub";
  settings_.api_settings.key = kMiddlewareKey;
  settings_.api_settings.path = "/mw";
  const std::string token(kSubToken);
  // Only the client subscribe target gets nodes, so the first encrypted candidate fails and the
  // fetch must move on to the second.
  api.handle_unscripted([&](const RecordedRequest& request) {
    return decrypted_path(request) == "/sub/api/v1/client/subscribe?token=" + token
               ? Answer::text(200, text_of(kMainNodes))
               : Answer::text(404, "no");
  });
  testing::LogCapture log;

  auto envelope = fetch_nodes_for_ui(*core_, session_json(), settings_);

  ASSERT_TRUE(envelope.has_value()) << to_string(envelope.error());
  EXPECT_EQ(names_of(*envelope), (std::vector<std::string>{"A", "B"}));
  // The pure subscription host is asked plainly.
  EXPECT_EQ(targets_of(hosts_), std::vector<std::string>{"/sub/" + token});
  const std::vector<RecordedRequest> encrypted = api.requests();
  ASSERT_EQ(encrypted.size(), 2u);
  std::vector<std::string> plain;
  for (const RecordedRequest& request : encrypted) {
    // The real target, query included, travels inside the encrypted path, never as a plain query.
    EXPECT_EQ(request.query, "");
    std::size_t iv_headers = 0;
    // Counting the headers by name catches a duplicated X-IV header, which a single lookup would
    // miss.
    for (const http::HttpHeader& header : request.headers) iv_headers += header.name == "X-IV";
    EXPECT_EQ(iv_headers, 1u);
    // Every encrypted request reuses the first request's IV.
    EXPECT_EQ(request.header("X-IV"), encrypted[0].header("X-IV"));
    plain.push_back(decrypted_path(request));
  }
  EXPECT_EQ(plain, (std::vector<std::string>{"/sub/sub/" + token,
                                             "/sub/api/v1/client/subscribe?token=" + token}));
  // total=3 counts the plain host candidate together with the two encrypted ones; the key is
  // logged only as its length.
  EXPECT_TRUE(log.contains("encrypted_count=2 total=3 any_encrypted=true key_fp=***(16)"));
  expect_no_secret_in(log);
}

// No URLs are configured, so the nodes come from the panel link /s. The panel's server list
// supplies the rates. "A" matches node A, but "b" differs in case from node B, so B gets no rate.
TEST_F(NodeFetchTest, RatesGoToNodesOfExactlyTheirName) {
  panel_answers(hosts_.url("/s"));
  panel_.answer("GET", "/api/v1/user/server/fetch",
                Answer::text(200, R"({"data":[{"name":"A","rate":1.5},{"name":"b","rate":2}]})"));
  hosts_.answer("GET", "/s", Answer::text(200, text_of(kMainNodes)));

  auto envelope = fetch_nodes_for_ui(*core_, session_json(), settings_);

  ASSERT_TRUE(envelope.has_value()) << to_string(envelope.error());
  const json::Value nodes = nodes_of(*envelope);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0]["rate"], 1.5);
  EXPECT_FALSE(nodes[1].contains("rate"));
}

// The 401 marks the session as rejected. With no extra sources, panel_auth_invalid is raised even
// though a link is remembered under this token's fingerprint.
TEST_F(NodeFetchTest, ARejectedSessionUsesTheExtraSourcesWithoutDownloading) {
  panel_.answer("GET", text_of(kGetSubscribe), Answer::text(401, R"({"message":"expired"})"));
  // A link remembered for this account would be a candidate, were the
  // session not rejected.
  remember_known_panel_link(*core_, token_fingerprint(kSessionToken), hosts_.url("/s"));
  testing::LogCapture log;

  auto rejected = fetch_nodes_for_ui(*core_, session_json(), settings_);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().code, "panel_auth_invalid");
  EXPECT_TRUE(log.contains("会话已失效且无三方订阅，直接上抛 panel_auth_invalid"));

  // With an operator source present, the rejected session yields only the extra nodes, and the
  // main hosts are never contacted.
  enable_operator_source();
  auto envelope = fetch_nodes_for_ui(*core_, session_json(), settings_);
  ASSERT_TRUE(envelope.has_value()) << to_string(envelope.error());
  EXPECT_EQ(names_of(*envelope), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(parsed(*envelope)["node_count"], 2);
  EXPECT_TRUE(hosts_.requests().empty());
  EXPECT_TRUE(
      log.contains("WARN proxy_ffi::quelt_core::node_fetch: 会话已失效，跳过主订阅仅合并三方 "
                   "method=fetch_nodes_for_ui"));
}

// An empty session and no configured URLs leave no candidate at all. The fetch fails with
// sub_fetch_fallback_missing and never contacts the panel.
TEST_F(NodeFetchTest, WithoutAnySourceTheFetchIsFallbackMissing) {
  testing::LogCapture log;
  auto missing = fetch_nodes_for_ui(*core_, "", settings_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CoreError::from_code("sub_fetch_fallback_missing"));
  EXPECT_TRUE(log.contains("❌ 没有可用的订阅 URL method=fetch_nodes_for_ui"));
  EXPECT_TRUE(panel_.requests().empty());

  // The same empty setup succeeds once an operator source exists, merging only its nodes.
  enable_operator_source();
  auto envelope = fetch_nodes_for_ui(*core_, "", settings_);
  ASSERT_TRUE(envelope.has_value()) << to_string(envelope.error());
  EXPECT_EQ(names_of(*envelope), (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(log.contains("主订阅无候选 URL，仅用三方订阅合并"));
}

// hosts_ has no answer for /gone, so the main download fails, and the replace-all user source
// returns an empty proxy list. The failure envelope still comes back as a value rather than an
// error.
TEST_F(NodeFetchTest, ReplaceModeWithoutUserNodesSucceedsWhenTheDownloadFails) {
  panel_answers(hosts_.url("/gone"));
  sources_.answer("GET", "/empty", Answer::text(200, "proxies: []\n"));
  *lock_recover(core_->cached_user_sub_cfg, "cached_user_sub_cfg") =
      UserSubscriptionPolicy{.enabled = true};
  testing::write_text_file(env_.data_dir() / "b41f7c92ae05.d7a1",
                           R"({"strategy":"replaceAll","entries":[{"id":"u","url":")" +
                               sources_.url("/empty") + R"(","name":"mine","enabled":true}]})");
  *lock_recover(core_->last_nodes_json, "last_nodes_json") = "[1]";

  auto envelope = fetch_nodes_for_ui(*core_, session_json(), settings_);

  ASSERT_TRUE(envelope.has_value()) << to_string(envelope.error());
  EXPECT_EQ(*envelope,
            R"({"error":"","error_code":"sub_replace_all_empty","failed_source_names":["mine"],)"
            R"("failed_sources":1,"node_count":0,"nodes_json":"[]","replace_all":true,)"
            R"("replace_all_empty":true,"success":false})");
  EXPECT_EQ(targets_of(hosts_), std::vector<std::string>{"/gone"});
  // A failed envelope does not overwrite the cached node list, so the "[1]" set above survives.
  EXPECT_EQ(*lock_recover(core_->last_nodes_json, "last_nodes_json"), "[1]");
}

// Panel, main subscription host and one operator source on local servers;
// the node list goes to the engine start as the front end hands it over.
class NodeFetchEndToEnd : public core_testing::StartedCoreTest {};

// The main list gives A and B, and the extra list gives A and C. The extra A clashes with the main
// A and gets an "A-" suffix, while C keeps its name, making four names.
TEST_F(NodeFetchEndToEnd, TheEngineListsTheExtraNodesUnderTheirMergedNames) {
  HttpServer panel;
  HttpServer host;
  HttpServer source;
  panel.answer(
      "GET", text_of(kGetSubscribe),
      Answer::text(200,
                   json::dump(json::Value{
                       {"data", {{"subscribe_url", host.url("/main")}, {"token", kSubToken}}}})));
  host.answer("GET", "/main", Answer::text(200, text_of(kMainNodes)));
  source.answer("GET", "/extra", Answer::text(200, text_of(kExtraNodes)));
  CoreHandle core = make_core();
  ASSERT_TRUE(core);
  ExtraSubscriptionsConfig section;
  section.enabled = true;
  section.sources = {{.id = "op", .url = source.url("/extra")}};
  *lock_recover(core->cached_extra_subs, "cached_extra_subs") = section;

  auto envelope = fetch_nodes_for_ui(*core,
                                     session_to_json({.token = std::string(kSessionToken),
                                                      .panel_url = panel.url(""),
                                                      .panel_type = panel::PanelType::V2Board}),
                                     AppSettings::defaults());
  ASSERT_TRUE(envelope.has_value()) << to_string(envelope.error());
  const std::vector<std::string> names = names_of(*envelope);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[3], "C");
  EXPECT_TRUE(names[2].starts_with("A-")) << names[2];

  // The fixture's start request has its node list replaced with the merged one, the same way the
  // front end hands it over.
  EngineStartRequest request = start_request({});
  request.nodes_json = parsed(*envelope)["nodes_json"].get<std::string>();
  auto started = engine_start_entry(*core, request);
  ASSERT_TRUE(started.has_value()) << to_string(started.error());

  // The engine's control API lists the proxies it loaded, keyed by node name.
  const auto [status, body] = control_get(session_api_port(*core), "/proxies");
  ASSERT_EQ(status, 200) << body;
  const json::Value proxies = parsed(body)["proxies"];
  for (const std::string& name : names) EXPECT_TRUE(proxies.contains(name)) << name;
}

}  // namespace
}  // namespace quelt
