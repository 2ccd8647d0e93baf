/*
 * Tests the saved group-selection file. save_group_selections writes the map encrypted, with
 * sorted keys and owner-only permissions. load_group_selections reads it back and also accepts a
 * plain or blank file in place. Content it cannot use is renamed to a backup named with the
 * fixture's fixed wall-clock time, using a staleKey name when the content fails to decrypt with
 * the storage key, and the load returns an empty map.
 */
#include "core/groups/group_selection_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/groups/group_state_fixture.h"
#include "foundation/storage_crypto.h"
#include "support/log_capture.h"

namespace quelt::core_testing {
namespace {

// The wall clock every core of these tests reads: 2024-01-02 03:04:05.678.
constexpr std::int64_t kNowMs = 1704164645678;

class GroupSelectionStoreTest : public GroupStateTest {
 protected:
  // Replaces the core with one on no control port whose wall clock always reads kNowMs, so backup
  // names are predictable.
  void SetUp() override {
    GroupStateTest::SetUp();
    core_ = core_on_port(0, [](CoreOptions& options) {
      options.engine_clocks.wall_now = [] {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
      };
    });
  }

  // The store and its backups (and any temporary left beside them).
  std::vector<std::string> data_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(env_.data_dir())) {
      const std::string name = entry.path().filename().string();
      // Matching on the substring also catches backups and temporaries, not just the store.
      if (name.find("group_selections") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  CoreHandle core_;
};

TEST_F(GroupSelectionStoreTest, SavesEncryptedOwnerOnlyAndReadsBack) {
  const GroupSelections selections = {{"🚀 节点选择", "香港 01"}, {"a \"quoted\" group", "n 2"}};
  ASSERT_TRUE(save_group_selections(*core_, selections).has_value());
  const std::string raw = testing::read_text_file(store_path());
  // Keys come out in byte order, and quotes inside names are escaped.
  EXPECT_EQ(decrypt_for_storage(raw), R"({"a \"quoted\" group":"n 2","🚀 节点选择":"香港 01"})");
  // The file holds ciphertext, not the JSON object.
  EXPECT_NE(raw.front(), '{');
  EXPECT_EQ(std::filesystem::status(store_path()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(load_group_selections(*core_), selections);

  // Saving an empty map writes encrypted "{}". Afterwards no backup or temporary file remains
  // beside the store.
  ASSERT_TRUE(save_group_selections(*core_, {}).has_value());
  EXPECT_EQ(testing::read_text_file(store_path()), *encrypt_for_storage("{}"));
  EXPECT_EQ(data_files(), std::vector<std::string>{"group_selections.json"});
}

TEST_F(GroupSelectionStoreTest, ReadsPlainAndBlankFilesInPlace) {
  // A plain JSON file with a trailing newline is read as is and is neither rewritten nor moved
  // aside.
  testing::write_text_file(store_path(), "{\"PROXY\":\"n1\"}\n");
  EXPECT_EQ(load_group_selections(*core_), (GroupSelections{{"PROXY", "n1"}}));
  testing::write_text_file(store_path(), " \n\t");
  EXPECT_TRUE(load_group_selections(*core_).empty());
  EXPECT_EQ(data_files(), std::vector<std::string>{"group_selections.json"});
}

TEST_F(GroupSelectionStoreTest, MovesUnusableContentAside) {
  struct Row {
    const char* label;
    std::string content;
    std::string backup;
  };
  // Unusable content: text that will not decrypt with this storage key, broken JSON, an array, a
  // non-string value, and invalid UTF-8. Only the first gets the staleKey backup name.
  const std::vector<Row> rows = {
      {"another storage key", "QUJDREVGR0g=", "group_selections.staleKey.bak.1704164645678"},
      {"unterminated object", R"({"PROXY":"n1")", "group_selections.bak.1704164645678"},
      {"an array", R"(["PROXY"])", "group_selections.bak.1704164645678"},
      {"a value that is no string", R"({"PROXY":1})", "group_selections.bak.1704164645678"},
      {"not UTF-8", "{\"PROXY\":\"\xff\"}", "group_selections.bak.1704164645678"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    testing::write_text_file(store_path(), row.content);
    testing::LogCapture log;
    EXPECT_TRUE(load_group_selections(*core_).empty());
    // The store itself is gone, and only the backup with the original bytes remains.
    EXPECT_EQ(data_files(), std::vector<std::string>{row.backup});
    EXPECT_EQ(testing::read_text_file(env_.data_dir() / row.backup), row.content);
    EXPECT_TRUE(log.contains(row.backup));
    // Removing the backup lets the next row start from an empty directory.
    std::filesystem::remove(env_.data_dir() / row.backup);
  }
}

}  // namespace
}  // namespace quelt::core_testing
