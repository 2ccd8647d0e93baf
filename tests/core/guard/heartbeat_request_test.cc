/*
 * Tests send_heartbeat and read_heartbeat_answer against one local HTTP server. send_heartbeat
 * builds a JSON report from a HeartbeatReport (account JSON, device fields and clock) and POSTs it
 * to the report prefix plus the app id. It encrypts the path and the body according to the
 * encryption switches, then decrypts the answer and reads it into a HeartbeatVerdict. The fixture
 * keeps one body cache across all sends of a test. Missing account or fingerprint data is refused
 * with a message before any request.
 */
#include "core/guard/heartbeat_request.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/storage_crypto.h"
#include "foundation/user_agent.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "support/env_guard.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;

constexpr std::int64_t kExpiry = 1893553445;  // 2030-01-02T03:04:05Z
// 32 characters, which the decrypt log reports as override_bytes=32.
constexpr std::string_view kOverrideKey = "0123456789abcdef0123456789abcdef";

// An answer as the endpoint sends it with the body encrypted.
Answer verdict_answer(std::string_view verdict) {
  return Answer::text(200, *encrypt_for_storage(verdict));
}

class SendHeartbeat : public ::testing::Test {
 protected:
  // The report is deliberately untidy, to exercise normalisation and number handling: an
  // upper-case scheme and a trailing "/ " on panel_url, a padded mixed-case e-mail, a padded
  // fingerprint, a fractional balance and a negative total_traffic.
  SendHeartbeat() {
    report_.report_prefix = "/rp/";
    report_.app_id = "app.quelt";
    report_.app_version = "1.2.3";
    report_.os_version = "Linux";
    report_.public_ip = "1.2.3.4";
    report_.report_ip = true;
    report_.user_info =
        R"({"token":"t","panel_url":"HTTPS://Panel.example/ ","email":" A@B.c ",)"
        R"("expire_time":"2030-01-02T03:04:05Z","balance":12.5,"commission_balance":-3,)"
        R"("total_traffic":-1,"used_traffic":5,"plan_id":2,"plan_name":"Pro","uuid":"u-1",)"
        R"("online_count":1,"group_id":4})";
    report_.selected_node = "node-a";
    report_.hardware_fingerprint = " fp-1 ";
    // Only the body is encrypted, so the path stays readable at /rp/app.quelt.
    report_.encryption = {.key = "", .encryption_path = false, .encryption_param = true};
    // Ten days and 100 s before the expiry, so remaining_days comes out as 10.
    report_.now = kExpiry - 10 * 86400 - 100;
  }

  std::expected<HeartbeatVerdict, std::string> send(std::string base_url = {}) {
    // An empty base_url means the server's root URL.
    return send_heartbeat(report_, base_url.empty() ? server_.url("/") : base_url, cache_);
  }

  // The JSON body the server received last, decrypted.
  json::Value last_body() {
    const auto requests = server_.requests();
    if (requests.empty()) return json::Value();
    return json::parse(decrypt_for_storage(requests.back().body)).value_or(json::Value());
  }

  // The user_hash sent for `user_info`.
  std::string user_hash_for(std::string user_info) {
    report_.user_info = std::move(user_info);
    // Each call re-answers with an empty verdict so that the send succeeds and its body is
    // recorded.
    server_.answer("POST", "/rp/app.quelt", verdict_answer("{}"));
    EXPECT_TRUE(send());
    return last_body().value("user_hash", "");
  }

  testing::EnvGuard tz_{"TZ", "Asia/Shanghai"};
  testing::EnvGuard lang_{"LANG", "zh_CN.UTF-8"};
  testing::HttpServer server_;
  HeartbeatReport report_;
  // Lives for the whole test, which is how consecutive sends can share an encrypted body.
  std::optional<HeartbeatBodyCache> cache_;
};

TEST_F(SendHeartbeat, PostsTheAccountAndDevice) {
  server_.answer(
      "POST", "/rp/app.quelt",
      verdict_answer(R"({"allowed":true,"online_count":2,"device_limit":3,"message":"ok"})"));
  // A base URL ending in "//" still yields the single-slash path.
  auto verdict = send(server_.url("//"));
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(*verdict, (HeartbeatVerdict{
                          .allowed = true, .online_count = 2, .device_limit = 3, .message = "ok"}));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/rp/app.quelt");
  // An encrypted body goes as text/plain and without a User-Agent header.
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  EXPECT_EQ(request.header("X-App-ID"), "app.quelt");
  EXPECT_EQ(request.header("User-Agent"), std::nullopt);
  // The digests join a normalised panel_url and e-mail with newlines. The scheme is lower-cased,
  // the host keeps its case, and the trailing "/ " is dropped. The e-mail is trimmed and
  // lower-cased, and the device id appends the trimmed fingerprint.
  const std::string user_hash = sha256_hex16("https://Panel.example\na@b.c");
  const std::string device_id = sha256_hex16("https://Panel.example\na@b.c\nfp-1");
  // Keys are sorted, and panel_url and email go raw. The expiry becomes unix seconds and the
  // balance of 12.5 reads as 0. The negative total_traffic becomes 0 while commission_balance
  // keeps -3, and remaining_traffic is 0 with a total of 0 and 5 used. user_hash appears both
  // inside user and at the top level.
  EXPECT_EQ(
      decrypt_for_storage(request.body),
      R"({"app_id":"app.quelt","app_version":"1.2.3","client_public_ip":"1.2.3.4",)"
      R"("client_unix_ts":)" +
          std::to_string(report_.now) + R"(,"device_id":")" + device_id +
          R"(","device_locale":"zh_CN.UTF-8","device_timezone_offset":"+08:00",)"
          R"("os_version":"Linux","panel_url":"HTTPS://Panel.example/ ","platform":"linux",)"
          R"("report_ip":true,"selected_node":"node-a","user":{"balance":0,)"
          R"("commission_balance":-3,"email":" A@B.c ","expire_time":1893553445,)"
          R"("group_id":4,"online_count":1,"plan_id":2,"plan_name":"Pro","remaining_days":10,)"
          R"("remaining_traffic":0,"total_traffic":0,"used_traffic":5,"user_hash":")" +
          user_hash + R"(","uuid":"u-1"},"user_hash":")" + user_hash + R"("})");
}

// HTTPS versus https, a missing trailing slash, and e-mail case and padding all give the same
// hash, but the mixed "Https" scheme changes it.
TEST_F(SendHeartbeat, DigestsNormaliseOnlyWhatTheyShould) {
  const std::string base =
      user_hash_for(R"({"token":"t","panel_url":"https://p.example/","email":"a@b.c"})");
  EXPECT_EQ(user_hash_for(R"({"token":"t","panel_url":"HTTPS://p.example","email":" A@B.C "})"),
            base);
  EXPECT_NE(user_hash_for(R"({"token":"t","panel_url":"Https://p.example","email":"a@b.c"})"),
            base);
}

TEST_F(SendHeartbeat, ExpiryAsTextOrIntegerIsTheSame) {
  server_.answer("POST", "/rp/app.quelt", verdict_answer("{}"));
  // The same instant as ISO text with a +08:00 offset, as an integer, as a float, and as
  // unparsable text. Only the first two give kExpiry, and the others send 0.
  const std::string rows[] = {R"("2030-01-02 11:04:05+08:00")", "1893553445", "1893553445.0",
                              R"("soon")"};
  std::vector<std::int64_t> sent;
  for (const std::string& expiry : rows) {
    report_.user_info =
        R"({"token":"t","panel_url":"https://p","email":"e","expire_time":)" + expiry + "}";
    ASSERT_TRUE(send());
    sent.push_back(last_body()["user"]["expire_time"].get<std::int64_t>());
  }
  EXPECT_EQ(sent, (std::vector<std::int64_t>{kExpiry, kExpiry, 0, 0}));
  // With the expiry at 0, remaining_days is 0 rather than negative.
  EXPECT_EQ(last_body()["user"]["remaining_days"], 0);
}

TEST_F(SendHeartbeat, RefusesWithoutAccountOrFingerprintBeforeAnyRequest) {
  struct Row {
    std::string user_info;
    std::string fingerprint;
    std::string error;
  };
  // A missing token or a non-JSON text counts as not logged in. A panel_url of " / " is empty once
  // its spaces and slash are trimmed, and a blank fingerprint counts as missing.
  const Row rows[] = {
      {R"({"panel_url":"https://p","email":"e"})", "fp", "用户未登录（token 为空），跳过心跳上报"},
      {"not json", "fp", "用户未登录（token 为空），跳过心跳上报"},
      {R"({"token":"t","panel_url":" / ","email":"e"})", "fp", "panel_url 或 email 为空，跳过心跳"},
      {R"({"token":"t","panel_url":"https://p","email":"e"})", " ",
       "hardware_fingerprint 未注入或 auto-detect 失败，跳过心跳"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user_info);
    report_.user_info = row.user_info;
    report_.hardware_fingerprint = row.fingerprint;
    EXPECT_EQ(send(), std::unexpected(row.error));
  }
  // Every refusal happened before any request was made.
  EXPECT_TRUE(server_.requests().empty());
}

// The path the endpoint sees with path encryption under `key`.
std::string encrypted_path(std::string_view path, std::string_view key) {
  // The path is encrypted like a stored value under key, then re-encoded from padded standard
  // base64 to unpadded URL-safe base64 under /api/hb/c/.
  const std::string standard = *encrypt_for_storage_with_override_key(path, key);
  const std::string bytes =
      *base64::decode_strict(standard, base64::Alphabet::Standard, base64::Padding::With);
  return "/api/hb/c/" + base64::encode(bytes, base64::Alphabet::UrlSafe, base64::Padding::Without);
}

TEST_F(SendHeartbeat, EncryptsPathAndBodyUnderTheStorageKeyByDefault) {
  // The default runtime config encrypts both the path and the body, so the server must be answered
  // at the encrypted path.
  report_.encryption = AppManageRuntimeConfig{};
  const std::string path = encrypted_path("/rp/app.quelt", "");
  server_.answer("POST", path, Answer::text(200, *encrypt_for_storage(R"({"allowed":false})")));
  auto verdict = send();
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(*verdict, (HeartbeatVerdict{.allowed = false}));
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  const auto body = json::parse(decrypt_for_storage(request.body));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->value("app_id", ""), "app.quelt");
}

TEST_F(SendHeartbeat, UsesA32ByteOverrideKeyBothWays) {
  // One override key serves the path, the body and the answer.
  report_.encryption = {.key = std::string(kOverrideKey)};
  const std::string path = encrypted_path("/rp/app.quelt", kOverrideKey);
  server_.answer("POST", path,
                 Answer::text(200, *encrypt_for_storage_with_override_key(
                                       R"({"allowed":true,"force_block":true})", kOverrideKey)));
  auto verdict = send();
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_TRUE(verdict->force_block);
  const std::string body =
      decrypt_for_storage_with_override_key(server_.requests().at(0).body, kOverrideKey);
  EXPECT_TRUE(body.starts_with(R"({"app_id":"app.quelt")"));
}

// Two sends within the same report second send byte-identical bodies and log one reuse. Once now
// advances a second, a fresh body is encrypted.
TEST_F(SendHeartbeat, ReusesTheEncryptedBodyWithinOneSecond) {
  server_.answer("POST", "/rp/app.quelt", verdict_answer("{}"));
  testing::LogCapture logs;
  ASSERT_TRUE(send());
  ASSERT_TRUE(send());
  report_.now += 1;
  ASSERT_TRUE(send());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_NE(requests[1].body, requests[2].body);
  EXPECT_EQ(logs.find("[AppManage] 复用已缓存的加密 body").size(), 1u);
}

TEST_F(SendHeartbeat, AnyStatusButOkIsAnErrorWithTheBodysHead) {
  struct Row {
    Answer answer;
    std::string error;
  };
  // Any status other than 200 gives "HTTP <code>: " plus the body's head. The 503 row shows the
  // cut at 200 bytes: 150 + 30 + 6 (the two CJK characters in UTF-8) + 14. An undecodable 200
  // answer gives a parse error quoting the raw text, and a body of 1 MiB plus one byte fails while
  // being read.
  const Row rows[] = {
      {Answer::text(204, ""), "HTTP 204: "},
      {Answer::text(404, "nope"), "HTTP 404: nope"},
      {Answer::text(503,
                    std::string(150, 'x') + std::string(30, 'y') + "中文" + std::string(100, 'z')),
       "HTTP 503: " + std::string(150, 'x') + std::string(30, 'y') + "中文" + std::string(14, 'z')},
      {verdict_answer("<html>"),
       "Parse response JSON failed: expected value at line 1 column 1 (raw: <html>)"},
      {Answer::text(200, std::string(1024 * 1024 + 1, ' ')), ""},
  };
  for (const Row& row : rows) {
    server_.answer("POST", "/rp/app.quelt", row.answer);
    auto outcome = send();
    ASSERT_FALSE(outcome);
    // An empty expected error means only the read-failure prefix is checked, since its tail is not
    // fixed here.
    if (row.error.empty()) {
      EXPECT_TRUE(outcome.error().starts_with("Read response failed: ")) << outcome.error();
    } else {
      EXPECT_EQ(outcome.error(), row.error);
    }
  }
}

TEST_F(SendHeartbeat, AnUnreachableEndpointIsARequestFailure) {
  // With the server stopped, the connection itself fails before any status arrives.
  server_.stop();
  auto outcome = send();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("HTTP request failed: ")) << outcome.error();
}

// With both switches off the report goes where the operator says, http
// included (the scheme as written), as plain JSON.
TEST_F(SendHeartbeat, AClearBodyGoesToAnHttpUrlAsPlainJson) {
  report_.encryption = {.key = "", .encryption_path = false, .encryption_param = false};
  server_.answer("POST", "/rp/app.quelt", Answer::text(200, R"({"allowed":false})"));
  std::string upper_case = server_.url("/");
  // Rewriting the scheme as "HTTP" checks that an upper-case http scheme is accepted as well.
  upper_case.replace(0, 4, "HTTP");
  for (const std::string& base_url : {server_.url("/"), upper_case}) {
    SCOPED_TRACE(base_url);
    EXPECT_EQ(send(base_url), (HeartbeatVerdict{.allowed = false}));
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const testing::RecordedRequest& request : requests) {
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // A clear body keeps the e-mail exactly as given, padding and case included.
    EXPECT_EQ(json::parse(request.body).value_or(json::Value())["user"]["email"], " A@B.c ");
  }
}

// The answer is decrypted whatever the body was: an operator's server that
// answers an encrypted report in clear still has its verdict read.
TEST_F(SendHeartbeat, APlainAnswerToAnEncryptedReportIsTheVerdict) {
  report_.encryption = {.key = std::string(kOverrideKey)};
  const std::string path = encrypted_path("/rp/app.quelt", kOverrideKey);
  const std::string answer = R"({"allowed":false,"message":"m"})";
  // The clear answer is padded with a newline and a space. The logged lengths equal answer.size(),
  // so the padding is trimmed before the decryption is attempted.
  server_.answer("POST", path, Answer::text(200, "\n" + answer + " "));
  testing::LogCapture logs;
  EXPECT_EQ(send(), (HeartbeatVerdict{.allowed = false, .message = "m"}));
  EXPECT_EQ(server_.requests().at(0).header("Content-Type"), "text/plain");
  // Only the decryption log lines are kept, so unrelated lines cannot break the exact comparison.
  std::vector<std::string> reading;
  for (const std::string& line : logs.lines()) {
    if (line.find("decrypt_for_storage_with_override_key") != std::string::npos ||
        line.find("响应已解密") != std::string::npos) {
      reading.push_back(line);
    }
  }
  const std::string length = std::to_string(answer.size());
  EXPECT_EQ(
      reading,
      (std::vector<std::string>{
          "INFO proxy_config::crypto: [Crypto] decrypt_for_storage_with_override_key 开始 in_len=" +
              length + " override_bytes=32",
          "INFO proxy_config::crypto: [Crypto] decrypt_for_storage_with_override_key "
          "命中明文分支",
          "INFO proxy_ffi::quelt_core::app_manage: [AppManage] ✅ 响应已解密 (" + length +
              " 字节)"}));
}

// The app id is masked as app.***uelt in both the logged URL and the logged header, and no
// captured line may contain it in full.
TEST_F(SendHeartbeat, TheLogShowsThePlainPathWithTheAppIdMasked) {
  server_.answer("POST", "/rp/app.quelt", verdict_answer("{}"));
  testing::LogCapture logs;
  ASSERT_TRUE(send());
  EXPECT_TRUE(logs.contains("[AppManage] 心跳上报 → " + server_.url("/rp/app.***uelt") +
                            " (X-App-ID=app.***uelt, encPath=false, encBody=true)"));
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find("app.quelt"), std::string::npos) << line;
  }
}

TEST(ReadHeartbeatAnswer, MissingOrMistypedMembersTakeDefaults) {
  struct Row {
    std::string_view body;
    HeartbeatVerdict verdict;
  };
  // Members of the wrong type, and a negative online_count, take their defaults. A JSON array
  // gives a default verdict.
  const Row rows[] = {
      {R"({"allowed":false})", {.allowed = false}},
      {R"( {"online_count":-1,"device_limit":3,"message":7,"matched_rule":"r"} )",
       {.device_limit = 3, .matched_rule = "r"}},
      {"{}", {}},
      {"[1,2]", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(read_heartbeat_answer(row.body, ""), row.verdict);
    // The same rows must read alike in clear and under the storage key.
    EXPECT_EQ(read_heartbeat_answer(*encrypt_for_storage(row.body), ""), row.verdict);
  }
  // An empty body is not a default verdict but a parse error of empty text.
  EXPECT_EQ(
      read_heartbeat_answer("", ""),
      std::unexpected(std::string(
          "Parse response JSON failed: EOF while parsing a value at line 1 column 0 (raw: )")));
}

// Under a usable key the answer may come in clear, under that key or under
// the storage key; one that no key opens reads as empty.
TEST(ReadHeartbeatAnswer, AnyFormTheKeysOpenIsRead) {
  const std::string blocked = R"({"allowed":false,"message":"m"})";
  const HeartbeatVerdict verdict{.allowed = false, .message = "m"};
  const std::string empty_answer =
      "Parse response JSON failed: EOF while parsing a value at line 1 column 0 (raw: )";
  struct Row {
    std::string body;
    std::expected<HeartbeatVerdict, std::string> outcome;
  };
  // A padded clear text, the override key and the storage key all open. A different 32-byte key
  // decrypts to empty text, which then fails to parse.
  const Row rows[] = {
      {" " + blocked, verdict},
      {*encrypt_for_storage_with_override_key(blocked, kOverrideKey), verdict},
      {*encrypt_for_storage(blocked), verdict},
      {*encrypt_for_storage_with_override_key(blocked, std::string(32, 'o')),
       std::unexpected(empty_answer)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(read_heartbeat_answer(row.body, kOverrideKey), row.outcome);
  }
}

}  // namespace
}  // namespace quelt
