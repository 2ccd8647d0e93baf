/*
 * Tests the on-disk store of user subscription entries under a root directory.
 * load_user_subscriptions reads the store file and accepts snake_case or camelCase field names. It
 * moves a damaged file to a ".bak." copy and leaves a ".corrupt" sentinel beside it.
 * write_back_node_counts updates counts and rewrites the whole store encrypted, in camelCase, with
 * mode 0600. A UserSubProcessState passed to each call carries what the process already knows,
 * such as a load that failed; after such a load, a write-back writes nothing. Loading waits on a
 * ".lock" file beside the store, and a completed write removes any sentinel.
 */
#include "core/sources/user_subscription.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/storage_crypto.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

constexpr std::string_view kStoreName = "b41f7c92ae05.d7a1";

class UserSubStoreTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path().string(); }
  // The store and its damage sentinel sit in the temporary root, and backups share the store's
  // name followed by ".bak.".
  std::filesystem::path store() const { return dir_ / kStoreName; }
  std::filesystem::path sentinel() const { return dir_ / (std::string(kStoreName) + ".corrupt"); }

  std::vector<std::string> names_in_root() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> backups() const {
    std::vector<std::string> found;
    for (const std::string& name : names_in_root()) {
      if (name.starts_with(std::string(kStoreName) + ".bak.")) found.push_back(name);
    }
    return found;
  }

  // Each load shares state_ with the write-backs of the same test.
  UserSubEnvelope load() { return load_user_subscriptions(root(), state_); }

  testing::TempDir dir_;
  UserSubProcessState state_;
};

TEST_F(UserSubStoreTest, ReadsBothSpellingsAndWritesBackCompactEncrypted) {
  // The file is plain, unencrypted JSON that mixes both spellings and carries the unknown fields
  // extra and future, which are accepted on read.
  testing::write_text_file(
      store(),
      R"({"entries":[{"id":"a","url":"https://s.example/sub","name":"A","enabled":true,)"
      R"("node_count":3,"use_proxy_on_fetch":null,"extra":[1]},)"
      R"({"id":"b","url":"u","name":"B","namePrefix":"[b] ","dedupe":false,"kind":"inline"}],)"
      R"("strategy":" replaceAll ","disclaimer_accepted":true,"future":{}})");
  const UserSubEnvelope read = load();
  ASSERT_FALSE(read.load_error);
  ASSERT_EQ(read.content.entries.size(), 2u);
  EXPECT_EQ(read.content.entries[0].node_count, 3u);
  EXPECT_EQ(read.content.entries[1].name_prefix, "[b] ");
  // An explicit false is kept as a set value, unlike an entry that leaves dedupe out.
  EXPECT_EQ(read.content.entries[1].dedupe, std::optional<bool>(false));
  EXPECT_TRUE(read.content.disclaimer_accepted);

  // "gone" matches no entry, so it is logged by id and nothing else changes.
  const std::vector<NodeCountUpdate> updates = {{.id = "a", .count = 7},
                                                {.id = "gone", .count = 1}};
  testing::LogCapture log;
  write_back_node_counts(root(), updates, state_);
  EXPECT_TRUE(log.contains("ids=gone"));
  EXPECT_TRUE(log.contains("updated=a=7"));

  const std::string stored = testing::read_text_file(store());
  const std::string plain = decrypt_for_storage(stored);
  // The stored text differs from its decryption, so the rewrite was encrypted even though the
  // input was plain.
  ASSERT_NE(plain, stored);
  const UserSubEnvelope again = load();
  // Only the updated entry gets a nonzero lastUpdatedMs. It is read back here because the time is
  // taken during the write.
  const std::uint64_t stamp = again.content.entries[0].last_updated_ms;
  EXPECT_GT(stamp, 0u);
  // The rewrite is compact camelCase with every field written. Unknown fields are gone, b's
  // missing enabled became false, nulls stay null, and strategy keeps its spaces.
  EXPECT_EQ(plain,
            R"({"entries":[{"id":"a","url":"https://s.example/sub","name":"A","enabled":true,)"
            R"("nodeCount":7,"lastUpdatedMs":)" +
                std::to_string(stamp) +
                R"(,"namePrefix":"","useProxyOnFetch":null,"dedupe":null,"kind":""},)"
                R"({"id":"b","url":"u","name":"B","enabled":false,"nodeCount":0,"lastUpdatedMs":0,)"
                R"("namePrefix":"[b] ","useProxyOnFetch":null,"dedupe":false,"kind":"inline"}],)"
                R"("strategy":" replaceAll ","disclaimerAccepted":true})");

  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  // Only the owner's read and write bits are set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file or backup is left behind, only the store and its lock.
  EXPECT_EQ(names_in_root(),
            (std::vector<std::string>{std::string(kStoreName), std::string(kStoreName) + ".lock"}));
}

TEST_F(UserSubStoreTest, FirstUseIsEmptyAndAWriteBackWithoutUpdatesTouchesNothing) {
  const UserSubEnvelope read = load();
  EXPECT_FALSE(read.load_error);
  EXPECT_TRUE(read.content.entries.empty());
  // Loading left a lock file behind, so removing it shows that the empty write-back creates
  // nothing, lock included.
  std::filesystem::remove(dir_ / (std::string(kStoreName) + ".lock"));
  write_back_node_counts(root(), {}, state_);
  EXPECT_TRUE(names_in_root().empty());
}

TEST_F(UserSubStoreTest, ADamagedStoreIsMovedAsideAndReportedUntilAGoodWrite) {
  struct Row {
    std::string what;
    std::string bytes;
  };
  // An empty file counts as damaged, unlike a missing one, which is an empty first use. The other
  // rows fail decoding, decryption or parsing: a missing id, a count in both spellings, a null
  // prefix, and text after the JSON.
  const std::vector<Row> rows = {
      {"not UTF-8", "\xff\xfe{"},
      {"empty", ""},
      {"not decryptable", "QUJDREVGR0g="},
      {"missing id", R"({"entries":[{"url":"u","name":"n"}]})"},
      {"both count spellings",
       R"({"entries":[{"id":"a","url":"u","name":"n","nodeCount":1,"node_count":2}]})"},
      {"null prefix", R"({"entries":[{"id":"a","url":"u","name":"n","namePrefix":null}]})"},
      {"trailing garbage", R"({"entries":[]} x)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TempDir dir;
    UserSubProcessState state;
    const std::string root = dir.path().string();
    const std::filesystem::path store = dir / kStoreName;
    testing::write_text_file(store, row.bytes);

    testing::LogCapture log;
    UserSubEnvelope read = load_user_subscriptions(root, state);
    EXPECT_TRUE(read.load_error);
    EXPECT_TRUE(read.content.entries.empty());
    EXPECT_FALSE(std::filesystem::exists(store));
    // The sentinel holds "1", and the bad bytes are kept unchanged in a single backup.
    EXPECT_EQ(testing::read_text_file(dir / (std::string(kStoreName) + ".corrupt")), "1");
    std::vector<std::string> moved;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(std::string(kStoreName) + ".bak.")) moved.push_back(entry.path());
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(testing::read_text_file(moved[0]), row.bytes);

    // Still unreadable, warned once; the write-back refuses to write.
    EXPECT_TRUE(load_user_subscriptions(root, state).load_error);
    EXPECT_EQ(log.find("读取存储失败，列表不可信").size(), 1u);
    const std::vector<NodeCountUpdate> updates = {{.id = "a", .count = 1}};
    write_back_node_counts(root, updates, state);
    EXPECT_FALSE(std::filesystem::exists(store));
  }
}

TEST_F(UserSubStoreTest, TheSentinelGoesOnlyWithACompleteWrite) {
  // Sets up a sentinel left over beside a readable store.
  testing::write_text_file(sentinel(), "1");
  testing::write_text_file(store(),
                           R"({"entries":[{"id":"a","url":"u","name":"n","enabled":true}]})");
  testing::LogCapture log;
  // A good read warns about the sentinel but leaves it in place; only a write that completes
  // removes it.
  EXPECT_FALSE(load().load_error);
  EXPECT_TRUE(
      log.contains("WARN proxy_ffi::quelt_core::user_sub: [UserSub] 损坏哨兵存在但本次读盘成功"));
  EXPECT_TRUE(std::filesystem::exists(sentinel()));

  const std::vector<NodeCountUpdate> updates = {{.id = "a", .count = 2}};
  write_back_node_counts(root(), updates, state_);
  EXPECT_FALSE(std::filesystem::exists(sentinel()));
  EXPECT_TRUE(log.contains("[UserSub] 已清除损坏哨兵（本次完整数据落盘成功） entries=1"));
}

TEST_F(UserSubStoreTest, AReaderWaitsWhileAnotherProcessHoldsTheLock) {
  testing::write_text_file(store(), R"({"entries":[]})");
  const std::filesystem::path released = dir_ / "released";
  process::SpawnOptions options;
  options.stdout_mode = process::Stdio::pipe();
  // flock holds the store's lock while the shell runs. released is passed as $0 and is created
  // just before the shell exits, which is before flock lets go of the lock.
  auto holder = process::spawn({"flock", (dir_ / (std::string(kStoreName) + ".lock")).string(),
                                "sh", "-c", "echo locked; sleep 1; : > \"$0\"", released.string()},
                               options);
  ASSERT_TRUE(holder) << holder.error().message();
  auto out = holder->take_stdout();
  ASSERT_TRUE(out);
  auto line = out->read_line();
  // Waiting for "locked" makes sure the lock is held before loading starts.
  ASSERT_TRUE(line && *line == std::optional<std::string>("locked\n"));

  EXPECT_FALSE(load().load_error);
  // released exists only after the holder's sleep, so its presence shows that load blocked until
  // the lock was free.
  EXPECT_TRUE(std::filesystem::exists(released));
  ASSERT_TRUE(holder->wait());
}

TEST(UserSubStoreParse, NamesTheOffendingField) {
  struct Row {
    std::string text;
    std::string error;
  };
  // The error names the field. A count given in both spellings is reported under the camelCase
  // name nodeCount, even when node_count comes first.
  const std::vector<Row> rows = {
      {R"({"entries":[{"url":"u","name":"n"}]})", "missing field `id`"},
      {R"({"entries":[{"id":"a","url":"u","name":"n","node_count":1,"nodeCount":2}]})",
       "duplicate field `nodeCount`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_user_sub_store(row.text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().message == row.error) << parsed.error().text();
  }
}

}  // namespace
}  // namespace quelt
