/*
 * Tests the helpers that rewrite subscription URLs on API hosts into encrypted paths.
 * collect_url_fields gathers hosts from two JSON texts, and encrypt_url_path reports an unusable
 * key as a core error. encrypt_subscription_urls_if_needed combines them. A URL whose host is an
 * API host gets the part of its path after a matched API base path encrypted with the key and a
 * fresh IV, and the IV is returned as a header. Every other URL passes through unchanged. Logs are
 * checked to record the outcome but never the key or a token.
 */
#include "core/sources/subscription_encryption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/path_crypto.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

constexpr std::string_view kKey = "k3y-0123456789ab";  // 16 bytes

// From the first text, only the "url" string of each top-level object counts; from the second,
// only top-level strings that carry a scheme. Hosts are lowercased with port and user info
// dropped, and an IPv6 host keeps its brackets. Input that is not a JSON array gives no hosts.
TEST(CollectUrlFields, HostsOfTopLevelUrlsOnly) {
  struct Row {
    std::string objects;
    std::string urls;
    std::unordered_set<std::string> hosts;
  };
  const std::vector<Row> rows = {
      {R"([{"url":"https://A.Example:8443/x"},{"url":"http://u:p@a.example/"},{"url":7},"https://b.example",{"link":"https://c.example"}])",
       R"(["https://d.example/s", 5, "e.example/path", [ "https://f.example" ]])",
       {"a.example", "d.example"}},
      {"not json", R"({"url":"https://a.example"})", {}},
      {R"([{"url":"https://[::1]:9/"}])", "[]", {"[::1]"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.objects);
    EXPECT_EQ(collect_url_fields(row.objects, row.urls), row.hosts);
  }
}

TEST(EncryptUrlPath, AKeyOfTheWrongLengthIsConfigEncryptFailed) {
  testing::LogCapture log;
  // A 5-byte key cannot be used, so the call fails with the config_encrypt_failed code and logs
  // the detail.
  auto encrypted = encrypt_url_path("/sub/x", "short", "0123456789abcdef", "/api/v1");
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error(), CoreError::from_code("config_encrypt_failed"));
  EXPECT_TRUE(log.contains("detail=路径加密失败: "));
}

TEST(EncryptSubscriptionUrls, RewritesOnlyUrlsOnApiHosts) {
  const std::vector<std::string> urls = {
      "https://API.example.com:8443/ab/client/subscribe?token=abc#frag",
      "https://sub.example.com/s?token=x",
      "https://api.example.com/a",
      "https://elsewhere.example/s?token=y",
      "not a url",
  };
  testing::LogCapture log;
  // api.example.com is listed in both texts and is still encrypted, while sub.example.com, which
  // is only a subscription host, is left alone. The prefix "/sub//" acts as "/sub/".
  const EncryptedSubscriptionUrls out = encrypt_subscription_urls_if_needed(
      urls,
      {.key = kKey,
       .path = "",
       .api_urls_json =
           R"([{"url":"https://api.example.com/a"},{"url":"https://api.example.com/ab"},{"url":"https://api.example.com/"}])",
       .subscription_urls_json = R"(["https://sub.example.com","https://api.example.com"])",
       .subscription_prefix = "/sub//"});
  ASSERT_EQ(out.headers.size(), 1u);
  EXPECT_EQ(out.headers[0].first, "X-IV");
  const std::string& iv = out.headers[0].second;
  // A single X-IV header carries the 16-character IV that the expected paths below are encrypted
  // with.
  ASSERT_EQ(iv.size(), 16u);

  // "/a" is listed first and is a plain prefix of "/ab/...".
  const std::string first = *encrypt_path("/sub/b/client/subscribe?token=abc", kKey, iv, "/api/v1");
  // The third URL's path equals the base "/a", so only the prefix /sub/ is encrypted.
  const std::string third = *encrypt_path("/sub/", kKey, iv, "/api/v1");
  EXPECT_EQ(out.urls,
            (std::vector<std::string>{"https://api.example.com:8443/a" + first + "#frag", urls[1],
                                      "https://api.example.com/a" + third, urls[3], urls[4]}));

  EXPECT_TRUE(log.contains("[SubscriptionEncrypt] sub.example.com 是纯订阅域名"));
  // Two of the five URLs were rewritten, and the key shows up only as its length.
  EXPECT_TRUE(log.contains("encrypted_count=2 total=5 any_encrypted=true key_fp=***(16)"));
  for (const std::string& line : log.lines()) {
    // No log line may carry the start of the key or the plaintext token.
    EXPECT_EQ(line.find(kKey.substr(0, 4)), std::string::npos) << line;
    EXPECT_EQ(line.find("token=abc"), std::string::npos) << line;
  }
}

TEST(EncryptSubscriptionUrls, NothingToDoLeavesTheUrlsAsGiven) {
  const std::vector<std::string> urls = {"https://api.example.com/s"};
  struct Row {
    std::string key;
    std::string api_urls;
    std::string line;
  };
  // Each row skips encryption for one reason: an empty key, a 20-byte key, or API URLs given as an
  // object rather than an array, which yields no hosts.
  const std::vector<Row> rows = {
      {"", R"([{"url":"https://api.example.com"}])", "middleware_key 长度不足 → 跳过加密"},
      {std::string(20, 'k'), R"([{"url":"https://api.example.com"}])",
       "WARN proxy_ffi::quelt_core::subscription_encrypt: [SubscriptionEncrypt] ⚠️ 中间件 key "
       "长度 20 非法"},
      {std::string(kKey), R"({"url":"https://api.example.com"})", "API host 集合为空 → 跳过加密"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    testing::LogCapture log;
    const EncryptedSubscriptionUrls out =
        encrypt_subscription_urls_if_needed(urls, {.key = row.key, .api_urls_json = row.api_urls});
    EXPECT_EQ(out.urls, urls);
    EXPECT_TRUE(out.headers.empty());
    EXPECT_TRUE(log.contains(row.line));
  }
}

}  // namespace
}  // namespace quelt
