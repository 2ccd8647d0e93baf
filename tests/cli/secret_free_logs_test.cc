// The real program on a pseudo-terminal logs in to local panels whose
// replies and subscription URLs carry the account's subscription token, at
// the most detailed log level; afterwards no log file, deciphered, holds
// the token in any form: as written, percent-encoded, in Base64 at any
// alignment, nor any piece of the encrypted request paths the operator's
// middleware received (their key reaches every client, so a logged one can
// be decrypted).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_header.h"
#include "log/log_test_support.h"
#include "menu_road.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "platform/url.h"
#include "support/http_server.h"
#include "support/middleware_path.h"

namespace quelt::cli {
namespace {

using testing::Answer;
using testing::HttpServer;
using testing::RecordedRequest;

constexpr std::string_view kToken = "SEKRIT_tok-en_1234567890";
constexpr std::string_view kEmail = "alice@example.com";
constexpr std::string_view kPassword = "pw-of-alice";
constexpr std::string_view kMiddlewareKey = "MwKey0123456789a";  // 16 bytes
constexpr std::string_view kMiddlewarePath = "/api/v1";

// One node on a port of 127.0.0.2 that nobody listens on: the node list
// only has to be read.
std::string subscription_body() {
  return "ss://" +
         base64::encode("aes-128-gcm:node-pw", base64::Alphabet::UrlSafe,
                        base64::Padding::Without) +
         "@127.0.0.2:9#local-a\n";
}

// The texts that would show `secret` in a log: itself, percent-encoded, and
// the part of its Base64 (either alphabet) that does not depend on the
// bytes around it, at each of the three alignments.
std::vector<std::string> encoded_forms(std::string_view secret) {
  std::vector<std::string> forms{std::string(secret), url::url_encode_component(secret)};
  for (const std::string_view before : {"", "x", "xy"}) {
    for (const auto alphabet : {base64::Alphabet::Standard, base64::Alphabet::UrlSafe}) {
      const std::string encoded = base64::encode(std::string(before) + std::string(secret),
                                                 alphabet, base64::Padding::Without);
      const std::size_t start = before.empty() ? 0 : 4;
      forms.push_back(encoded.substr(start, encoded.size() - start - 4));
    }
  }
  return forms;
}

class SecretFreeLogs : public MenuRoad {
 protected:
  // The settings document the operator publishes, from a local server.
  void publish_settings(json::Value document) {
    settings_.answer("GET", "/app.json", Answer::text(200, json::dump(document)));
    env_overrides_ = {{"QUELT_APP_CONFIG_URLS", settings_.url("/app.json")},
                      {"SPDLOG_LEVEL", "trace"}};
  }

  // Logs in through the menu, waits for the node list and quits.
  void log_in_and_quit() {
    seed(store_base());
    start();
    ASSERT_TRUE(choose("登录", 0));
    ASSERT_TRUE(see("邮箱"));
    pty_->send(std::string(kEmail) + "\r");
    ASSERT_TRUE(see("密码"));
    pty_->send(std::string(kPassword) + "\r");
    ASSERT_TRUE(see("  ✅ 获取到 1 个节点", std::chrono::seconds(60)));
    ASSERT_TRUE(see("> 连接代理", std::chrono::seconds(60)));
    pty_->send("\x1b[A\r");  // up from the first entry: the last, 退出
    ASSERT_TRUE(see("再见！"));
    ASSERT_TRUE(pty_->wait_exit(std::chrono::seconds(20)).has_value());
  }

  // Every log file of the run, deciphered where it is enciphered.
  std::string all_logs() const {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
      if (!entry.is_regular_file() || entry.path().string().find(".log") == std::string::npos) {
        continue;
      }
      const std::string bytes = testing::read_text_file(entry.path());
      text += bytes.starts_with(log_header_magic())
                  ? testing::decipher_log_body(std::string_view(bytes).substr(8))
                  : bytes;
    }
    return text;
  }

  static void expect_absent(const std::string& logs, const std::vector<std::string>& forms) {
    for (const std::string& form : forms) {
      const std::size_t at = logs.find(form);
      EXPECT_EQ(at, std::string::npos)
          << form << " in: " << logs.substr(logs.rfind('\n', at) + 1, 300);
    }
  }

  HttpServer settings_;
  HttpServer panel_;
};

// The plain path behind the middleware; empty when the request did not
// pass it.
std::string decrypted_path(const RecordedRequest& request) {
  return testing::decrypted_middleware_path(request, kMiddlewareKey, kMiddlewarePath).value_or("");
}

TEST_F(SecretFreeLogs, AnEncryptedSubscriptionUrlLeavesNoTokenInAnyLog) {
  const std::string token(kToken);
  const std::string subscribe_url = panel_.url("/api/v1/client/subscribe?token=" + token);
  panel_.handle_unscripted([&](const RecordedRequest& request) {
    const std::string plain = decrypted_path(request);
    if (plain == "/passport/auth/login") {
      return Answer::text(
          200,
          json::dump(json::Value{{"data", {{"token", token}, {"auth_data", "Bearer " + token}}}}));
    }
    if (plain == "/user/info") {
      return Answer::text(
          200, json::dump(json::Value{{"data",
                                       {{"email", kEmail},
                                        {"transfer_enable", 107374182400},
                                        {"u", 0},
                                        {"d", 0},
                                        {"expired_at", 4102444800},
                                        {"plan_id", 1},
                                        {"uuid", "123e4567-e89b-12d3-a456-426614174000"}}}}));
    }
    if (plain == "/user/getSubscribe") {
      return Answer::text(200, json::dump(json::Value{{"data",
                                                       {{"subscribe_url", subscribe_url},
                                                        {"token", token},
                                                        {"transfer_enable", 107374182400},
                                                        {"u", 0},
                                                        {"d", 0}}}}));
    }
    // Behind the operator's default subscription prefix.
    if (plain == "/sub/api/v1/client/subscribe?token=" + token) {
      return Answer::text(200, subscription_body());
    }
    return Answer::text(404, "{}");
  });
  publish_settings({{"panelType", "v2board"},
                    {"apiSettings",
                     {{"urls", json::Value::array({{{"url", panel_.url("")}}})},
                      {"key", kMiddlewareKey},
                      {"path", kMiddlewarePath}}}});

  log_in_and_quit();

  // The subscription itself travelled encrypted.
  std::vector<std::string> encrypted_paths;
  bool fetched = false;
  for (const RecordedRequest& request : panel_.requests()) {
    fetched = fetched || decrypted_path(request).starts_with("/sub/api/v1/client/subscribe");
    if (!decrypted_path(request).empty()) encrypted_paths.push_back(request.path);
  }
  EXPECT_TRUE(fetched);
  const std::string logs = all_logs();
  EXPECT_NE(logs.find("开始拉取 url=" + panel_.url("/api/v1/<redacted>")), std::string::npos);
  expect_absent(logs, encoded_forms(kToken));
  std::vector<std::string> pieces;
  for (const std::string& path : encrypted_paths) {
    const std::string_view segment = std::string_view(path).substr(kMiddlewarePath.size() + 1);
    for (std::size_t i = 0; i + 12 <= segment.size(); i += 4) {
      pieces.emplace_back(segment.substr(i, 12));
    }
  }
  ASSERT_FALSE(pieces.empty());
  expect_absent(logs, pieces);
}

TEST_F(SecretFreeLogs, SspanelHeadsAtTraceLevelHoldNoSubscriptionToken) {
  const std::string token(kToken);
  Answer login = Answer::text(200, R"({"ret":1,"msg":"登录成功"})");
  login.headers.push_back({"Set-Cookie", "PHPSESSID=sess0123456789abcdef; path=/"});
  panel_.answer("POST", "/auth/login", std::move(login));
  const json::Value user = {
      {"id", 1}, {"email", kEmail}, {"class", 0},      {"transfer_enable", 107374182400},
      {"u", 0},  {"d", 0},          {"passwd", token}, {"ssrSubToken", token}};
  panel_.answer(
      "GET", "/getuserinfo",
      Answer::text(
          200,
          json::dump(json::Value{
              {"ret", 1},
              {"info",
               {{"user", user},
                {"ssrSubToken", token},
                {"subInfo",
                 {{"subToken", token}, {"clash", panel_.url("/link/" + token + "?clash=1")}}}}}})));
  panel_.answer("GET", "/link/" + token, Answer::text(200, subscription_body()));
  publish_settings({{"panelType", "sspanel"},
                    {"apiSettings", {{"urls", json::Value::array({{{"url", panel_.url("")}}})}}}});

  log_in_and_quit();

  const std::string logs = all_logs();
  EXPECT_NE(logs.find("[sspanel] get_subscription 响应 head="), std::string::npos);
  EXPECT_NE(logs.find(R"("ssrSubToken": <redacted>)"), std::string::npos);
  expect_absent(logs, encoded_forms(kToken));
}

}  // namespace
}  // namespace quelt::cli
