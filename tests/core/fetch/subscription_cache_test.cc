/*
 * Tests the subscription cache, which stores one fetch result encrypted in an owner-only file. The
 * record is tagged with owner fingerprints and handed back only to a caller whose current
 * fingerprints share one with it. Fingerprints are 16-hex-digit SHA-256 prefixes: one over the
 * signed-in user's token or email, and one over the trimmed, deduplicated, sorted set of
 * subscription URLs. The record parser and serializer are also tested on their own, including the
 * mismatch warning that lists both fingerprint lists.
 */
#include "core/fetch/subscription_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/core_fixture.h"
#include "foundation/storage_crypto.h"
#include "foundation/user_agent.h"
#include "platform/fs.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// A fetch result as written. kPayload is the same object with its keys sorted, which is the form
// the cache stores and returns.
constexpr std::string_view kResult =
    R"({"nodes_json":"[]","header_info":null,"node_count":1,"source_url":"u","channel":"direct"})";
constexpr std::string_view kPayload =
    R"({"channel":"direct","header_info":null,"node_count":1,"nodes_json":"[]","source_url":"u"})";

class SubscriptionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { core_ = env_.create(); ASSERT_TRUE(core_); }

  // Sets the core's cached user info, from which the account fingerprints are taken.
  void sign_in(std::string user_info) {
    *lock_recover(core_->cached_user_info, "cached_user_info") = std::move(user_info);
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

TEST(OwnerFingerprints, FromTokenUuidAndEmailInKeyOrder) {
  EXPECT_EQ(sha256_hex8("abc"), "ba7816bf8f01cfea");
  // The email is trimmed, while the empty uuid and the unknown key x give no fingerprint. The
  // token's fingerprint comes before the email's, even though email sorts first.
  const json::Value info = {{"email", " a@b.c "}, {"token", "t"}, {"uuid", ""}, {"x", "y"}};
  EXPECT_EQ(owner_fingerprints_of(info),
            (std::vector<std::string>{sha256_hex8("token:t"), sha256_hex8("email:a@b.c")}));
  // A user info that is no object, or a token that is no string, gives no fingerprint.
  EXPECT_TRUE(owner_fingerprints_of(json::Value::array({"token"})).empty());
  EXPECT_TRUE(owner_fingerprints_of(json::Value{{"token", 5}}).empty());
}

TEST_F(SubscriptionCacheTest, UrlSetFingerprintIgnoresOrderRepeatsAndBlanks) {
  // User info that is no JSON gives no account fingerprint, which leaves only the URL-set one.
  sign_in("not json");
  const std::vector<std::string> a = {"b", " a", "a"};
  const std::vector<std::string> b = {"a ", "b", "  "};
  // Both lists reduce to the sorted set a, b. It is hashed as "urls:" followed by each URL and a
  // newline.
  EXPECT_EQ(current_owner_fingerprints(*core_, a),
            std::vector<std::string>{sha256_hex8("urls:a\nb\n")});
  EXPECT_EQ(current_owner_fingerprints(*core_, a), current_owner_fingerprints(*core_, b));
  // A list of only blank URLs gives no URL fingerprint either.
  EXPECT_TRUE(current_owner_fingerprints(*core_, std::vector<std::string>{" "}).empty());
}

TEST_F(SubscriptionCacheTest, WrittenEncryptedOwnerOnlyAndSorted) {
  sign_in(R"({"token":"t1"})");
  const std::vector<std::string> urls = {"https://s.example/a"};
  write_subscription_cache(*core_, urls, kResult);

  const std::filesystem::path path = subscription_cache_path(*core_);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string stored = *fs::read_file(path, 1 << 20);
  // The payload's field names must not be readable in the file, so it is stored encrypted.
  EXPECT_EQ(stored.find("nodes_json"), std::string::npos);
  // Two fingerprints are expected: one from token t1 and one from the URL set.
  const std::vector<std::string> fps = current_owner_fingerprints(*core_, urls);
  ASSERT_EQ(fps.size(), 2u);
  // The decrypted record holds the fingerprint list, the payload as a nested object with sorted
  // keys, and version 2.
  EXPECT_EQ(decrypt_for_storage(stored), R"({"fps":[")" + fps[0] + R"(",")" + fps[1] +
                                             R"("],"payload":)" + std::string(kPayload) +
                                             R"(,"v":2})");

  EXPECT_EQ(read_subscription_cache(*core_, urls), std::string(kPayload));
  // Another account with other URLs gets nothing.
  sign_in(R"({"token":"t2"})");
  testing::LogCapture logs;
  // Token t2 with other URLs shares no fingerprint with the record, so nothing is returned and the
  // mismatch is logged.
  EXPECT_EQ(read_subscription_cache(*core_, std::vector<std::string>{"https://s.example/b"}),
            std::nullopt);
  EXPECT_TRUE(logs.contains("[QueltCore] 订阅缓存属主指纹不匹配"));
  // The same URL set is enough, also signed out.
  sign_in("{}");
  EXPECT_EQ(read_subscription_cache(*core_, urls), std::string(kPayload));
}

TEST_F(SubscriptionCacheTest, NothingWrittenWithoutAnOwner) {
  // With no URLs and no user info set, there is no fingerprint, and no file is made.
  write_subscription_cache(*core_, std::vector<std::string>{}, kResult);
  EXPECT_FALSE(fs::exists(subscription_cache_path(*core_)));
}

TEST(SubscriptionCacheRecord, WhichRecordsAreHandedOut) {
  const std::vector<std::string> current = {"f1", "f2"};
  struct Row {
    std::string record;
    std::optional<std::string> payload;
    bool warns;
  };
  // A record is handed out when any string in fps, or its single fp, is among the current
  // fingerprints; non-string entries are skipped. The payload comes back re-serialized with sorted
  // keys, and arrays are allowed. An empty or non-matching list warns. A missing payload, non-JSON
  // text or a top-level array gives nothing, silently.
  const Row rows[] = {
      {R"({"fps":["x","f2"],"payload":{"b":1,"a":2}})", R"({"a":2,"b":1})", false},
      {R"({"fp":"f1","payload":{}})", "{}", false},
      {R"({"fps":[5,"f1"],"payload":[]})", "[]", false},
      {R"({"fps":[],"payload":{}})", std::nullopt, true},
      {R"({"fp":"other","payload":{}})", std::nullopt, true},
      {R"({"fps":["f1"]})", std::nullopt, false},
      {"garbage", std::nullopt, false},
      {"[]", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.record);
    testing::LogCapture logs;
    EXPECT_EQ(parse_subscription_cache_record(row.record, current), row.payload);
    EXPECT_EQ(logs.contains("属主指纹不匹配"), row.warns);
  }
  // The serializer refuses an empty fingerprint list and a payload that is no JSON.
  EXPECT_EQ(subscription_cache_record_json(std::vector<std::string>{}, "{}"), std::nullopt);
  EXPECT_EQ(subscription_cache_record_json(current, "not json"), std::nullopt);
}

TEST(SubscriptionCacheRecord, MismatchLineNamesBothLists) {
  testing::LogCapture logs;
  (void)parse_subscription_cache_record(R"({"fps":["a"],"payload":{}})",
                                        std::vector<std::string>{"b", "c"});
  EXPECT_TRUE(logs.contains("（缓存=[\"a\"] 当前=[\"b\", \"c\"]），按无缓存处理（防跨账号泄漏）"));
}

}  // namespace
}  // namespace quelt
