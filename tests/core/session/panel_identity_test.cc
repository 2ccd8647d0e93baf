/*
 * Checks the panel identity digest, the test for whether a configuration source counts as remote,
 * and the clearing of the caches tied to one panel. compute_panel_identity hashes a base URL
 * together with a JSON list of URLs. The list is normalized first, so different spellings of the
 * same set give one value. The clearing tests build files under a fixture data directory and call
 * clear_panel_scoped_caches with different roots. They then check which files are gone, what the
 * call returns, what it logged and whether the live core's in-memory rate table was emptied.
 */
#include "core/session/panel_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/quelt_core.h"
#include "core/sources/node_rate_reset.h"
#include "core/core_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

TEST(PanelIdentity, HashesTheBaseAndTheSortedUrls) {
  // The URL list is sorted before hashing, so ["c","a"] gives the same digest as ["a","c"].
  EXPECT_EQ(compute_panel_identity("b", R"(["c","a"])"), "b2bd77ac848a08e6");
  // An empty base still gives a digest, as long as at least one URL is usable.
  EXPECT_EQ(compute_panel_identity("", R"(["a"])"), "022a6979e6dab7aa");
}

TEST(PanelIdentity, IgnoresOrderCaseBlanksAndTrailingSlashes) {
  const std::string same = compute_panel_identity(" B ", R"(["c","a"])");
  EXPECT_EQ(same, "b2bd77ac848a08e6");
  // Each entry is trimmed, lower-cased and stripped of trailing slashes, and duplicates then
  // collapse. " A// " becomes "a" and "C/" becomes "c", which leaves the set {a, c}.
  EXPECT_EQ(compute_panel_identity("b", R"([" A// ","c","C/","a"])"), same);
  EXPECT_EQ(compute_panel_identity("b", R"([{"url":"a"},{"url":"c","isSubscription":false}])"),
            same);
  // An entry with isSubscription true is left out. So is a "/" that normalizes to nothing, and so
  // are values that are neither strings nor objects.
  EXPECT_EQ(compute_panel_identity(
                "b", R"(["a","c",{"url":"z","isSubscription":true},{"url":"/"},3,null])"),
            same);
  // Only the JSON boolean true excludes an entry. The string "true" keeps "z" in the set.
  EXPECT_EQ(compute_panel_identity("b", R"(["a","c",{"url":"z","isSubscription":"true"}])"),
            compute_panel_identity("b", R"(["a","c","z"])"));
  // The base is trimmed and lower-cased, but its trailing slash is kept, so "b/" hashes
  // differently from "b".
  EXPECT_NE(compute_panel_identity("b/", R"(["a","c"])"), same);
}

TEST(PanelIdentity, EmptyWithoutUsableUrls) {
  // An empty result stands for "no identity". It comes back for an empty array, for a lone object
  // instead of an array, for text that is not JSON, and for a list holding only subscription
  // entries.
  for (const char* urls : {"[]", R"({"url":"a"})", "not json", R"([{"url":"a","isSubscription":true}])"}) {
    SCOPED_TRACE(urls);
    EXPECT_EQ(compute_panel_identity("b", urls), "");
  }
}

TEST(RemoteConfigSource, OnlyTheRemoteKindsWithADefaultList) {
  // When the first argument is false, every source counts as remote.
  EXPECT_TRUE(is_remote_config_source(false, "anything"));
  for (const char* source : {"oss", " cache ", "cloudkit"}) {
    EXPECT_TRUE(is_remote_config_source(true, source)) << source;
  }
  // The match is exact and case-sensitive once the text is trimmed. "OSS" and "oss2" do not count.
  for (const char* source : {"OSS", "oss2", "", "builtin"}) {
    EXPECT_FALSE(is_remote_config_source(true, source)) << source;
  }
}

TEST(RemoteConfigSource, APoisonedCellReadsEmpty) {
  Cell<std::string> cell("oss");
  EXPECT_EQ(current_config_source(cell), "oss");
  // The guard is destroyed while the exception unwinds, and this leaves the cell poisoned.
  try {
    auto guard = cell.lock_plain();
    throw 1;
  } catch (int) {
  }
  // A poisoned cell makes current_config_source return an empty string rather than throw.
  EXPECT_EQ(current_config_source(cell), "");
}

class ClearPanelScopedCaches : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return env_.data_dir(); }
  void write(const std::filesystem::path& file) { testing::write_text_file(file, "x"); }
  // The rate file's name comes from sub_rates_path for the root's text, not from a fixed file
  // name.
  std::filesystem::path rates_file() const { return *sub_rates_path(root().string()); }
  std::filesystem::path group_cache() const { return root() / "group_data_cache.json"; }
  std::filesystem::path selections() const { return root() / "group_selections.json"; }
  void load_rates(QueltCore& core) {
    *lock_recover(core.panel_server_rates, "panel_server_rates") =
        std::map<std::string, double>{{"a", 2.0}};
  }
  // True only when the table is loaded and empty. An unloaded table (nullopt) reads false, which
  // tells a clear apart from a reset.
  bool rates_loaded_empty(QueltCore& core) {
    auto rates = lock_recover(core.panel_server_rates, "panel_server_rates");
    return rates->has_value() && (*rates)->empty();
  }

  core_testing::TestCoreEnv env_;
};

TEST_F(ClearPanelScopedCaches, DeletesTheGroupFilesAndKeepsTheRates) {
  write(group_cache());
  write(selections());
  write(rates_file());
  testing::LogCapture log;
  // Only the two group files are deleted and counted; with ClearRates::No the rate file is kept.
  // Each deletion writes its own log line.
  EXPECT_EQ(clear_panel_scoped_caches(root().string(), ClearRates::No, env_.statics()), 2u);
  EXPECT_FALSE(std::filesystem::exists(group_cache()));
  EXPECT_FALSE(std::filesystem::exists(selections()));
  EXPECT_TRUE(std::filesystem::exists(rates_file()));
  EXPECT_EQ(log.find("[PanelIdentity] 已清除面板作用域缓存 ").size(), 2u);
  // A blank root deletes nothing and returns 0.
  EXPECT_EQ(clear_panel_scoped_caches("  ", ClearRates::No, env_.statics()), 0u);
}

TEST_F(ClearPanelScopedCaches, GoesOnPastAFailedDeletion) {
  std::filesystem::create_directories(group_cache());  // a directory cannot be unlinked
  write(selections());
  testing::LogCapture log;
  const std::string engine_dir = (root() / "mihomo").string();
  // The engine directory one level below the data directory still reaches the group files in the
  // data directory. The failed removal is logged at Warn and does not stop the deletion that
  // follows, so the count is 1.
  EXPECT_EQ(clear_panel_scoped_caches(engine_dir, ClearRates::No, env_.statics()), 1u);
  EXPECT_FALSE(std::filesystem::exists(selections()));
  ASSERT_EQ(log.find("[PanelIdentity] 清除 group_data_cache.json 失败: ").size(), 1u);
  EXPECT_EQ(log.find("清除 group_data_cache.json 失败")[0].level, log::Level::Warn);
  EXPECT_TRUE(log.contains("[PanelIdentity] 已清除面板作用域缓存 group_selections.json"));
}

TEST_F(ClearPanelScopedCaches, EmptiesTheLiveCoresRateTableOnlyForItsRoot) {
  CoreHandle core = env_.create();
  ASSERT_TRUE(core);
  testing::TempDir elsewhere;
  const std::filesystem::path link = elsewhere / "root-link";
  std::filesystem::create_directory_symlink(root(), link);
  struct Row {
    std::string name;
    std::string path;
    bool emptied;
    std::uint32_t deleted;  // the rate file's opaque name depends on the path's text
  };
  // The in-memory table is emptied when the given path resolves to the core's root, including
  // through the symlink. The file is looked up by the path's text, though, so going through the
  // link deletes nothing. An unrelated root changes neither and logs that the roots differ.
  const Row rows[] = {
      {"another root", elsewhere.path().string(), false, 0},
      {"the core's root", root().string(), true, 1},
      {"through a symlink", link.string(), true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    load_rates(*core);
    write(rates_file());
    testing::LogCapture log;
    const std::uint32_t deleted = clear_panel_scoped_caches(row.path, ClearRates::Yes, env_.statics());
    EXPECT_EQ(rates_loaded_empty(*core), row.emptied);
    EXPECT_EQ(deleted, row.deleted);
    EXPECT_EQ(log.contains("[PanelIdentity] 活动实例的根目录与入参不同，内存倍率表不动"), !row.emptied);
  }
}

}  // namespace
}  // namespace quelt
