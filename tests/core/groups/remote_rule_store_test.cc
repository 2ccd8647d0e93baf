/*
 * Checks how the remote rule store is read, migrated and written. Loading prefers the encrypted
 * store file. A legacy plain JSON array is moved into that file and then deleted. GitHub blob URLs
 * found while loading are rewritten to raw URLs, deduplicated and saved back. The parser rejects
 * the whole store on any bad field, while the writer emits camelCase keys in a fixed order that
 * the parser reads back into an equal store.
 */
#include "core/groups/remote_rule_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "foundation/storage_crypto.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

// Entries in the legacy file's plain form. B sets an outbound so the test can see the migration
// keep it.
constexpr std::string_view kEntryA = R"({"id":"a","url":"https://h.test/a.list"})";
constexpr std::string_view kEntryB =
    R"({"id":"b","url":"https://h.test/b.yaml","outbound":"direct"})";

class RemoteRuleStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path store_path() const { return dir_ / kRemoteRuleStoreFileName; }
  std::filesystem::path legacy_path() const { return dir_ / kLegacyRemoteRuleFileName; }
  // The store file as its plain JSON.
  std::string stored_plain() const {
    return decrypt_for_storage(testing::read_text_file(store_path()));
  }

  testing::TempDir dir_;
};

TEST_F(RemoteRuleStoreTest, LegacyArrayMovesIntoTheEncryptedStore) {
  // The legacy format is a bare JSON array of entries with no strategy.
  testing::write_text_file(legacy_path(), fmt::format("[{},{}]", kEntryA, kEntryB));
  testing::LogCapture log;
  const RemoteRuleStore store = load_remote_rule_store(dir_.path());

  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries[1].outbound, "direct");
  // The array has no strategy, so the migrated store keeps an empty one.
  EXPECT_EQ(store.strategy, "");
  EXPECT_TRUE(log.contains("[RemoteRules] 迁移旧版明文 JSON → 加密新文件 (2条)"));
  EXPECT_FALSE(std::filesystem::exists(legacy_path()));
  // The new file does not start with '{', so it is not plain JSON.
  EXPECT_NE(testing::read_text_file(store_path()).front(), '{');
  EXPECT_EQ(parse_remote_rule_store(stored_plain()), store);
  struct stat st {};
  ASSERT_EQ(::stat(store_path().c_str(), &st), 0);
  // Only the owner may read or write the migrated file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The next load reads the encrypted store alone.
  EXPECT_EQ(load_remote_rule_store(dir_.path()), store);
}

TEST_F(RemoteRuleStoreTest, NothingUsableWritesNothing) {
  // Neither file.
  EXPECT_EQ(load_remote_rule_store(dir_.path()), RemoteRuleStore{});
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  // A legacy file without entries stays where it is.
  testing::write_text_file(legacy_path(), "[]");
  EXPECT_EQ(load_remote_rule_store(dir_.path()), RemoteRuleStore{});
  EXPECT_TRUE(std::filesystem::exists(legacy_path()));
  // No store file is created from an empty legacy array either.
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  // A store written under another key is left on disk untouched.
  std::filesystem::remove(legacy_path());
  testing::write_text_file(store_path(), "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(load_remote_rule_store(dir_.path()), RemoteRuleStore{});
  EXPECT_EQ(testing::read_text_file(store_path()), "AAAAAAAAAAAAAAAAAAAAAA==");
}

TEST(RemoteRuleStoreParse, OneBadFieldMakesTheWholeStoreUnreadable) {
  // snake_case field names are accepted in place of camelCase. Giving both spellings of one field,
  // leaving out url, a null list, a negative count or trailing text each reject the store, while
  // unknown top-level members are ignored.
  const struct {
    std::string_view text;
    bool reads;
  } rows[] = {
      {R"({"entries":[{"id":"a","url":"u","rule_count":3,"cached_dns_servers":["1.1.1.1"]}]})",
       true},
      {R"({"entries":[{"id":"a","url":"u","ruleCount":3,"rule_count":3}]})", false},
      {R"({"entries":[{"id":"a","url":"u","lastUpdatedMs":1,"last_updated_ms":1}]})", false},
      {R"({"entries":[{"id":"a"}]})", false},
      {R"({"entries":[{"id":"a","url":"u","cachedDnsServers":null}]})", false},
      {R"({"entries":[{"id":"a","url":"u","ruleCount":-1}]})", false},
      {R"({"entries":[],"strategy":"replaceAll","extra":{"x":[1]}})", true},
      {R"({"entries":[]} x)", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_remote_rule_store(row.text).has_value(), row.reads);
  }
  const auto store = parse_remote_rule_store(rows[0].text);
  ASSERT_TRUE(store);
  // The snake_case spellings land in the same fields as their camelCase forms.
  EXPECT_EQ(store->entries[0].rule_count, 3u);
  EXPECT_EQ(store->entries[0].cached_dns_servers, std::vector<std::string>{"1.1.1.1"});
}

TEST(RemoteRuleStoreJson, WritesEveryFieldInOrderAndReadsBack) {
  RemoteRuleStore store;
  store.strategy = "merge";
  // Every entry field is set, so each one must appear in the output.
  store.entries.push_back({.id = "a",
                           .url = "u",
                           .rule_count = 7,
                           .last_updated_ms = 1700000000000,
                           .outbound = "reject",
                           .engine = "clash",
                           .format = "yaml",
                           .strategy = "replaceAll",
                           .name = "n",
                           .behavior = "domain",
                           .cached_dns_servers = {"8.8.8.8"}});
  const std::string text = remote_rule_store_json(store);
  // Keys are camelCase in this fixed order, with the top-level strategy written after entries.
  EXPECT_EQ(
      text,
      R"({"entries":[{"id":"a","url":"u","ruleCount":7,"lastUpdatedMs":1700000000000,)"
      R"("outbound":"reject","engine":"clash","format":"yaml","strategy":"replaceAll",)"
      R"("name":"n","behavior":"domain","cachedDnsServers":["8.8.8.8"]}],"strategy":"merge"})");
  EXPECT_EQ(parse_remote_rule_store(text), store);
}

TEST(GithubBlobToRaw, RewritesOnlyWebViewFileUrls) {
  // Only lower-case github.com URLs with /blob/ after owner and repo are rewritten: the scheme
  // becomes https, the host becomes raw.githubusercontent.com, the blob segment is dropped, and
  // query and fragment are kept. Anything else comes back unchanged.
  const struct {
    std::string_view url;
    std::string_view expected;
  } rows[] = {
      {"https://github.com/o/r/blob/main/rules/a.yaml?x=1#f",
       "https://raw.githubusercontent.com/o/r/main/rules/a.yaml?x=1#f"},
      {"http://github.com/o/r/blob/main/a.list",
       "https://raw.githubusercontent.com/o/r/main/a.list"},
      {"https://github.com/o/r", "https://github.com/o/r"},
      {"https://GitHub.com/o/r/blob/main/a", "https://GitHub.com/o/r/blob/main/a"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(github_blob_to_raw(row.url), row.expected);
  }
}

TEST_F(RemoteRuleStoreTest, BlobUrlsAreRewrittenDeduplicatedAndSaved) {
  RemoteRuleStore store;
  // Entry 1 has a leading space and a blob URL. Once trimmed and rewritten it equals entry 2's
  // URL, so entry 2 is dropped and entry 1 keeps its id.
  store.entries = {{.id = "1", .url = " https://github.com/o/r/blob/main/a.yaml"},
                   {.id = "2", .url = "https://raw.githubusercontent.com/o/r/main/a.yaml"},
                   {.id = "3", .url = "https://h.test/b.list"}};
  ASSERT_TRUE(save_remote_rule_store(dir_.path(), store));
  testing::LogCapture log;
  const RemoteRuleStore loaded = load_remote_rule_store(dir_.path());

  ASSERT_EQ(loaded.entries.size(), 2u);
  EXPECT_EQ(loaded.entries[0].id, "1");
  EXPECT_EQ(loaded.entries[0].url, "https://raw.githubusercontent.com/o/r/main/a.yaml");
  EXPECT_EQ(loaded.entries[1].id, "3");
  EXPECT_TRUE(log.contains(
      "[RemoteRules] 存量 blob URL 迁移 → https://raw.githubusercontent.com/o/r/main/a.yaml"));
  // The rewritten list was saved back, so the stored file already holds the loaded form.
  EXPECT_EQ(parse_remote_rule_store(stored_plain()), loaded);
}

TEST_F(RemoteRuleStoreTest, MigrationLogLineRedactsTheUrl) {
  RemoteRuleStore store;
  // There is no blob here; only the trailing space changes, and that still counts as a migration.
  store.entries = {{.id = "1", .url = "https://h.test/a.list?token=s3cret "}};
  testing::LogCapture log;
  migrate_blob_urls(dir_.path(), store);
  EXPECT_EQ(store.entries[0].url, "https://h.test/a.list?token=s3cret");
  // The log line keeps the URL up to the query key and leaves out the value.
  EXPECT_FALSE(log.contains("s3cret"));
  EXPECT_TRUE(log.contains("[RemoteRules] 存量 blob URL 迁移 → https://h.test/a.list?token="));
}

}  // namespace
}  // namespace quelt
