#include "log/telemetry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/storage_crypto.h"
#include "foundation/storage_secret.h"
#include "log/log_test_support.h"
#include "support/env_guard.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::envelope_payload;
using testing::EnvelopeRecord;
using testing::EnvGuard;
using testing::LogCapture;
using testing::RecordingTransport;

TelemetryInit front_end_init() {
  return TelemetryInit{.app_id = "cli.linux.brenmor",
                       .display_name = "Brenmor Net",
                       .version = "0.1.0",
                       .brand = "linux",
                       .engine = "mihomo",
                       .platform = "cli",
                       .environment = "production",
                       .config_url = "https://cfg.example/app.json?token=abc"};
}

std::string release() { return "cli.linux.brenmor@0.1.0+" + std::string(BUILD_GIT_HASH); }

class TelemetryTest : public ::testing::Test {
 protected:
  sentry::TransportFactory recording() {
    return [record = record_](const sentry::ClientOptions&) {
      return std::make_unique<RecordingTransport>(record);
    };
  }

  bool init(TelemetryInit init = front_end_init()) {
    return init_telemetry(guard_, "http://key@127.0.0.1:9/1", std::move(init), recording());
  }

  std::vector<json::Value> payloads() const {
    std::vector<json::Value> out;
    for (const std::string& envelope : record_->envelopes())
      out.push_back(envelope_payload(envelope));
    return out;
  }

  json::Value last_payload() const {
    auto all = payloads();
    EXPECT_FALSE(all.empty());
    return all.empty() ? json::Value() : all.back();
  }

  std::shared_ptr<EnvelopeRecord> record_ = std::make_shared<EnvelopeRecord>();
  TelemetryGuard guard_;
};

TEST_F(TelemetryTest, RefusedDsnsLeaveTheSlotEmpty) {
  struct Row {
    const char* dsn;
    std::string line;
  };
  const Row rows[] = {
      {"", "INFO proxy_log::telemetry: [telemetry] dsn 为空，跳过 sentry 初始化"},
      {"http://127.0.0.1:9/1",
       "ERROR proxy_log::telemetry: [telemetry] dsn 解析失败 error=no public key"},
      {"http://key@127.0.0.1:9/abc",
       "ERROR proxy_log::telemetry: [telemetry] dsn 解析失败 error=invalid project id"},
      {"ftp://key@127.0.0.1:9/1",
       "ERROR proxy_log::telemetry: [telemetry] dsn 解析失败 error=unsupported scheme"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dsn);
    LogCapture log;
    EXPECT_FALSE(init_telemetry(guard_, row.dsn, front_end_init(), recording()));
    EXPECT_FALSE(guard_.is_set());
    EXPECT_EQ(log.lines(), std::vector<std::string>{row.line});
  }
}

TEST_F(TelemetryTest, InitTagsEveryEventAndIgnoresASecondCall) {
  LogCapture log;
  ASSERT_TRUE(init());
  EXPECT_TRUE(guard_.is_active());
  EXPECT_EQ(log.lines().back(),
            "INFO proxy_log::telemetry: [telemetry] sentry initialized platform=cli "
            "app_id=cli.linux.brenmor brand=linux engine=mihomo version=0.1.0 env=production "
            "key_fp=" +
                mask_middle(storage_key_bytes()));

  log.clear();
  TelemetryInit other = front_end_init();
  other.version = "9.9.9";
  EXPECT_FALSE(init_telemetry(guard_, "http://key@127.0.0.1:9/1", other, recording()));
  EXPECT_EQ(
      log.lines(),
      std::vector<std::string>{
          "DEBUG proxy_log::telemetry: [telemetry] 已初始化，忽略重复调用（每命令重入属预期）"});

  guard_.capture_message("x", sentry::Level::Error);
  const json::Value event = last_payload();
  EXPECT_EQ(event["release"], release());
  EXPECT_EQ(event["environment"], "production");
  const json::Value tags = {{"app.id", "cli.linux.brenmor"},
                            {"app.display_name", "Brenmor Net"},
                            {"app.version", "0.1.0"},
                            {"app.brand", "linux"},
                            {"app.engine", "mihomo"},
                            {"platform", "cli"},
                            {"git.hash", std::string(BUILD_GIT_HASH)},
                            {"secret.aes_key_fp", mask_middle(storage_key_bytes())},
                            {"secret.aes_iv_fp", mask_middle(storage_iv_bytes())},
                            {"oss.config_url", "https://cfg.example/app.json?token=<redacted>"}};
  EXPECT_EQ(event["tags"], tags);
}

TEST_F(TelemetryTest, AnEmptyVersionSetsNoRelease) {
  EnvGuard release_variable("SENTRY_RELEASE", std::nullopt);
  TelemetryInit init_record = front_end_init();
  init_record.version = "";
  ASSERT_TRUE(init(init_record));
  guard_.capture_message("x", sentry::Level::Error);
  const json::Value event = last_payload();
  EXPECT_FALSE(event.contains("release"));
  EXPECT_EQ(event["tags"]["app.version"], "");
}

TEST_F(TelemetryTest, SelfTestIsSentWhenTheVariableIsSetEvenEmpty) {
  EnvGuard self_test("QUELT_TELEMETRY_SELF_TEST", "");
  LogCapture log;
  ASSERT_TRUE(init());
  const json::Value event = last_payload();
  EXPECT_EQ(event["message"],
            "[telemetry] startup self-test platform=cli git=" + std::string(BUILD_GIT_HASH));
  EXPECT_EQ(event["level"], "info");
  const auto sent = log.find("[telemetry] self-test sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields[0].text,
            sentry::hyphenated_event_id(event["event_id"].get<std::string>()));
}

TEST_F(TelemetryTest, TestEventTextDefaultsAndIsLoggedWithTheNilIdWhenOff) {
  {
    LogCapture log;
    send_telemetry_test_event(guard_, "");  // nothing set up
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"INFO proxy_log::telemetry: [telemetry] test event sent "
                                       "event_id=00000000-0000-0000-0000-000000000000"});
  }
  ASSERT_TRUE(init());
  send_telemetry_test_event(guard_, "");
  EXPECT_EQ(last_payload()["message"], "quelt telemetry test from FFI");
  EXPECT_EQ(last_payload()["level"], "error");
}

TEST_F(TelemetryTest, EventsCarryTheScopeUser) {
  ASSERT_TRUE(init());
  guard_.set_user(sentry::User{.id = "42", .email = "ali***@example.com"});
  guard_.capture_message("x", sentry::Level::Error);
  EXPECT_EQ(json::dump(last_payload()["user"]), R"({"email":"ali***@example.com","id":"42"})");
}

TEST_F(TelemetryTest, ClearUserContextRemovesTheUserPlanAndExpiry) {
  ASSERT_TRUE(init());
  guard_.set_user(sentry::User{.email = "ali***@example.com"});
  guard_.set_tag("user.plan", "pro");
  guard_.set_tag("user.expire", "2030-01-01");
  guard_.set_tag("engine.mode", "rule");
  LogCapture log;
  clear_user_context(guard_);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "INFO proxy_log::telemetry: [telemetry] user context cleared"});
  guard_.capture_message("x", sentry::Level::Error);
  const json::Value tags = last_payload()["tags"];
  EXPECT_FALSE(tags.contains("user.plan"));
  EXPECT_FALSE(tags.contains("user.expire"));
  EXPECT_EQ(tags["engine.mode"], "rule");
  EXPECT_FALSE(last_payload().contains("user"));
}

TEST_F(TelemetryTest, ClearSubscriptionContextRemovesItsTagsAndExtras) {
  ASSERT_TRUE(init());
  guard_.set_tag("panel.base_url", "https://p.example");
  guard_.set_tag("subscription.url", "https://s.example/sub/<redacted>");
  guard_.set_tag("engine.mode", "rule");
  for (const char* key : {"subscription.node_count", "subscription.current_node",
                          "subscription.traffic_used_gb", "subscription.traffic_total_gb"}) {
    guard_.set_extra(key, 1);
  }
  guard_.set_extra("kept", 2);
  LogCapture log;
  clear_subscription_context(guard_);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "INFO proxy_log::telemetry: [telemetry] subscription context cleared"});
  guard_.capture_message("x", sentry::Level::Error);
  EXPECT_EQ(json::dump(last_payload()["tags"]["engine.mode"]), R"("rule")");
  EXPECT_FALSE(last_payload()["tags"].contains("panel.base_url"));
  EXPECT_FALSE(last_payload()["tags"].contains("subscription.url"));
  EXPECT_EQ(json::dump(last_payload()["extra"]), R"({"kept":2})");
}

TEST_F(TelemetryTest, ThreadsStartFromTheMainScopeAndKeepTheirOwnChanges) {
  ASSERT_TRUE(init());
  guard_.set_tag("from.main", "1");
  std::thread([this] {
    guard_.set_tag("from.thread", "1");
    guard_.with_scope([](sentry::Scope& scope) { scope.set_tag("pushed", "1"); },
                      [this] { guard_.capture_message("in pushed scope", sentry::Level::Error); });
    guard_.capture_message("after pushed scope", sentry::Level::Error);
  }).join();
  guard_.capture_message("on main", sentry::Level::Error);

  const auto events = payloads();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["tags"]["pushed"], "1");
  EXPECT_EQ(events[0]["tags"]["from.main"], "1");
  EXPECT_FALSE(events[1]["tags"].contains("pushed"));
  EXPECT_EQ(events[1]["tags"]["from.thread"], "1");
  EXPECT_FALSE(events[2]["tags"].contains("from.thread"));
}

TEST_F(TelemetryTest, KeepsTheLatestFiveHundredBreadcrumbs) {
  ASSERT_TRUE(init());
  for (int i = 0; i < 510; ++i) {
    guard_.add_breadcrumb({.category = "c", .message = "crumb " + std::to_string(i)});
  }
  guard_.capture_message("x", sentry::Level::Error);
  const json::Value crumbs = last_payload()["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 500u);
  EXPECT_EQ(crumbs[0]["message"], "crumb 10");
  EXPECT_EQ(crumbs[0]["type"], "default");
  EXPECT_EQ(crumbs[0]["category"], "c");
  EXPECT_EQ(crumbs[0]["level"], "info");
}

TEST(TelemetryBeforeSend, RedactsTextsAndGroupsByTheMessageWithoutNumbers) {
  struct Row {
    const char* what;
    sentry::Event event;
    std::optional<std::string> message;
    std::vector<std::string> fingerprint;
  };
  sentry::Event with_exception;
  with_exception.message = "mail bob@example.com 123";
  with_exception.exceptions.push_back({"E", "v"});
  sentry::Event empty_message;
  empty_message.message = "";
  empty_message.logentry_message = "entry 1";
  sentry::Event entry_only;
  entry_only.logentry_message = "entry 12 of 30";
  const std::string long_text(500, 'z');
  sentry::Event long_message;
  long_message.message = long_text;
  sentry::Event mail;
  mail.message = "mail alice@example.com code 123";
  sentry::Event numbers;
  numbers.message = "port 8080 retry 3 id 42abc";

  const Row rows[] = {
      {"email and number",
       mail,
       "mail ali***@example.com code 123",
       {"mail ali***@example.com code N"}},
      {"three numbers", numbers, "port 8080 retry 3 id 42abc", {"port N retry N id Nabc"}},
      {"exception keeps its grouping",
       with_exception,
       "mail bob***@example.com 123",
       {"{{ default }}"}},
      {"empty message stops", empty_message, "", {"{{ default }}"}},
      {"log entry when no message", entry_only, std::nullopt, {"entry N of N"}},
      {"cut to 200 characters", long_message, long_text, {std::string(200, 'z')}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sentry::Event out = telemetry_before_send(row.event);
    EXPECT_EQ(out.message, row.message);
    EXPECT_EQ(out.fingerprint, row.fingerprint);
  }
}

TEST(TelemetryBeforeSend, RedactsBreadcrumbTextsButNotNestedValues) {
  sentry::Event event;
  sentry::Breadcrumb crumb;
  crumb.message = "GET https://h.example/sub/tok123";
  crumb.data = {{"url", "https://h.example/sub/tok123"},
                {"n", 5},
                {"nested", {{"url", "https://h.example/sub/tok123"}}}};
  event.breadcrumbs.push_back(crumb);
  event.tags["t"] = "https://h.example/sub/tok123";

  const sentry::Event out = telemetry_before_send(event);
  EXPECT_EQ(out.breadcrumbs[0].message, "GET https://h.example/sub/<redacted>");
  EXPECT_EQ(out.breadcrumbs[0].data["url"], "https://h.example/sub/<redacted>");
  EXPECT_EQ(out.breadcrumbs[0].data["n"], 5);
  EXPECT_EQ(out.breadcrumbs[0].data["nested"]["url"], "https://h.example/sub/tok123");
  EXPECT_EQ(out.tags.at("t"), "https://h.example/sub/tok123");
}

TEST(TelemetryCollector, TheTestEventArrivesDirectlyWithItsMessageReleaseAndFingerprint) {
  testing::HttpServer collector;
  collector.answer("POST", "/api/1/envelope/", testing::Answer::text(200, "{}"));
  EnvGuard dsn("QUELT_TELEMETRY_DSN", "http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                                          std::to_string(collector.port()) + "/1");
  // A proxy in the environment must not be used: it does not exist.
  EnvGuard proxy("http_proxy", "http://127.0.0.1:1");
  EnvGuard all_proxy("ALL_PROXY", "http://127.0.0.1:1");

  TelemetryGuard guard;
  ASSERT_TRUE(init_telemetry(guard, telemetry_dsn_from_environment(), front_end_init()));
  send_telemetry_test_event(guard, "quelt-cli startup test pid=4242");
  guard.flush(std::chrono::seconds(10));

  ASSERT_TRUE(collector.wait_for_requests(1));
  const testing::RecordedRequest request = collector.requests().at(0);
  EXPECT_EQ(request.header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_client=sentry.quelt/0.1.0, "
            "sentry_key=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
  const std::vector<std::string> lines = testing::split_lines(request.body);
  ASSERT_EQ(lines.size(), 3u);
  auto item = json::parse(lines[1]);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["type"], "event");
  EXPECT_EQ((*item)["length"], lines[2].size());

  const json::Value event = envelope_payload(request.body);
  EXPECT_EQ(event["message"], "quelt-cli startup test pid=4242");
  EXPECT_EQ(event["release"], release());
  EXPECT_EQ(event["fingerprint"], json::Value::array({"quelt-cli startup test pid=N"}));
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"]["app.engine"], "mihomo");
}

TEST(TelemetryCollector, ARateLimitHoldsBackLaterEvents) {
  testing::HttpServer collector;
  testing::Answer limited = testing::Answer::text(429, "");
  limited.headers.push_back({"Retry-After", "60"});
  collector.answer("POST", "/api/1/envelope/", limited);
  auto dsn = sentry::parse_dsn("http://key@127.0.0.1:" + std::to_string(collector.port()) + "/1");
  ASSERT_TRUE(dsn);
  auto transport = sentry::make_http_transport(*dsn);
  transport->send_envelope("first\n");
  ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  transport->send_envelope("second\n");
  ASSERT_TRUE(transport->flush(std::chrono::seconds(10)));
  transport->shutdown(std::chrono::seconds(1));
  EXPECT_EQ(collector.requests().size(), 1u);
}

TEST(TelemetryCollector, AnEndlessReplyEndsAtTheCap) {
  testing::HttpServer collector;
  testing::Answer endless;
  endless.chunks = {std::string(64 * 1024, '{')};
  endless.repeat = true;
  collector.answer("POST", "/api/1/envelope/", endless);
  auto dsn = sentry::parse_dsn("http://key@127.0.0.1:" + std::to_string(collector.port()) + "/1");
  ASSERT_TRUE(dsn);
  // Without the cap only the request's own time limit would end the reply.
  auto transport = sentry::make_http_transport(*dsn, {.request_timeout = std::chrono::hours(1)});
  transport->send_envelope("first\n");
  EXPECT_TRUE(transport->flush(std::chrono::seconds(10)));
  transport->shutdown(std::chrono::seconds(1));
  EXPECT_EQ(collector.requests().size(), 1u);
}

// A default build names no DSN (telemetry off); one an operator builds in
// must parse, or every report of that build would be lost.
TEST(TelemetryDsn, TheBuiltInDsnIsEmptyOrParsesAndIsUsedWithoutTheVariable) {
  const std::string dsn = built_in_telemetry_dsn();
  if (!dsn.empty()) {
    EXPECT_TRUE(sentry::parse_dsn(dsn)) << dsn.size();
  }

  EnvGuard unset("QUELT_TELEMETRY_DSN", std::nullopt);
  EXPECT_EQ(telemetry_dsn_from_environment(), dsn);
}

TEST(TelemetryDsn, ParsesKeysHostPortPathAndProject) {
  auto dsn = sentry::parse_dsn("https://pub:sec@sentry.example:8443/prefix/42");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->envelope_url(), "https://sentry.example:8443/prefix/api/42/envelope/");
  EXPECT_EQ(dsn->auth_header("c/1"),
            "Sentry sentry_version=7, sentry_client=c/1, sentry_key=pub, sentry_secret=sec");
  EXPECT_EQ(sentry::parse_dsn("http://k@h/").error().message(), "no project id");
  EXPECT_EQ(sentry::parse_dsn("not a url").error().message(), "invalid url");
}

}  // namespace
}  // namespace quelt
