/*
 * Tests the on-disk cache of remote rule bodies keyed by URL. Saving writes the JSON form through
 * storage encryption, and loading gives back an equal map. The parser accepts fetched_ms but
 * writes fetchedMs. Any file that cannot be read loads as an empty cache with exactly one warning
 * and is left untouched, while a missing file loads empty with no log line.
 */
#include "core/groups/remote_rule_cache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/storage_crypto.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

TEST(RemoteRuleCache, SavedCacheReadsBackEncrypted) {
  testing::TempDir dir;
  RemoteRuleCache cache;
  cache.docs["https://h.test/a.yaml"] = {.fetched_ms = 1700000000123, .body = "rules:\n- \"x\"\n"};
  // A zero time and an empty body check that edge values survive the round trip.
  cache.docs["https://h.test/b.list"] = {.fetched_ms = 0, .body = ""};
  ASSERT_TRUE(save_remote_rule_cache(dir.path(), cache));

  const std::string stored = testing::read_text_file(dir / kRemoteRuleCacheFileName);
  EXPECT_EQ(decrypt_for_storage(stored), remote_rule_cache_json(cache));
  // Stored text that does not start with '{' shows the file is not plain JSON.
  EXPECT_NE(stored.front(), '{');
  EXPECT_EQ(load_remote_rule_cache(dir.path()), cache);
}

TEST(RemoteRuleCache, ReadsTheSnakeCaseTimeAndWritesTheCamelCaseOne) {
  const auto cache = parse_remote_rule_cache(R"({"docs":{"u":{"fetched_ms":5,"body":"b"}}})");
  ASSERT_TRUE(cache);
  EXPECT_EQ(remote_rule_cache_json(*cache), R"({"docs":{"u":{"fetchedMs":5,"body":"b"}}})");
}

TEST(RemoteRuleCache, UnreadableTextIsAnEmptyCacheAndAWarning) {
  // The rows cover a missing body, both spellings of the time present at once (reported as a
  // duplicate), a null time, and text encrypted under another key. Each row must log the parser's
  // error text.
  const struct {
    std::string_view stored;
    std::string_view error;
  } rows[] = {
      {R"({"docs":{"u":{"fetchedMs":5}}})", "missing field `body`"},
      {R"({"docs":{"u":{"fetchedMs":5,"fetched_ms":5,"body":""}}})", "duplicate field `fetchedMs`"},
      {R"({"docs":{"u":{"fetchedMs":null,"body":""}}})", "invalid type: null"},
      // Written under another storage key: decrypts to nothing.
      {"AAAAAAAAAAAAAAAAAAAAAA==", "EOF while parsing a value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    testing::TempDir dir;
    testing::write_text_file(dir / kRemoteRuleCacheFileName, row.stored);
    testing::LogCapture log;
    EXPECT_EQ(load_remote_rule_cache(dir.path()), RemoteRuleCache{});
    const auto warnings = log.find("[RemoteRules] 正文缓存解析失败，按空缓存处理");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(log.contains(row.error));
    // A failed load neither deletes nor rewrites the file.
    EXPECT_EQ(testing::read_text_file(dir / kRemoteRuleCacheFileName), row.stored);
  }
}

TEST(RemoteRuleCache, MissingFileIsAnEmptyCacheWithoutALogLine) {
  testing::TempDir dir;
  testing::LogCapture log;
  EXPECT_EQ(load_remote_rule_cache(dir.path()), RemoteRuleCache{});
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quelt
