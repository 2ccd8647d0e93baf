/*
 * Tests the opaque file names: a name hashed from the directory and a logical name, its path,
 * renaming a legacy plain name to it, and stepping out of an engine subdirectory. Directory
 * spellings that differ only in trailing slashes, or an empty directory versus "/", give the same
 * name. Migration renames only when the legacy file exists and the opaque one does not, logging
 * two INFO lines when it does.
 */
#include "foundation/file_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

using testing::LogCapture;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

// "/", "" and "///" all hash to the same name, so trailing slashes are stripped and an empty
// directory counts as the root before hashing.
TEST(OpaqueFileName, HashesDirectoryAndLogicalName) {
  struct Row {
    std::string dir;
    std::string logical;
    std::string name;
    std::string path;
  };
  const std::vector<Row> rows = {
      {"/", "abc", "5f171ed7.e90b", "/5f171ed7.e90b"},
      {"", "abc", "5f171ed7.e90b", "/5f171ed7.e90b"},
      {"///", "abc", "5f171ed7.e90b", "/5f171ed7.e90b"},
      {"", "", "00000000.9dc5", "/00000000.9dc5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir + "|" + row.logical);
    EXPECT_EQ(opaque_file_name(row.dir, row.logical), row.name);
    EXPECT_EQ(opaque_file_path(row.dir, row.logical), row.path);
  }
}

// The path is the slash-stripped directory, "/", then the name, which is 13 characters: eight, a
// dot, and four.
TEST(OpaqueFileName, TrailingSlashesDoNotMatterButTheDirectoryDoes) {
  const std::string plain = opaque_file_path("/data/quelt", "sub_cache");
  EXPECT_EQ(opaque_file_path("/data/quelt/", "sub_cache"), plain);
  EXPECT_EQ(opaque_file_path("/data/quelt//", "sub_cache"), plain);
  EXPECT_EQ(plain, "/data/quelt/" + opaque_file_name("/data/quelt", "sub_cache"));
  EXPECT_NE(opaque_file_name("/data/other", "sub_cache"),
            opaque_file_name("/data/quelt", "sub_cache"));
  EXPECT_EQ(opaque_file_name("/data/quelt", "sub_cache").size(), 13u);
}

// capture_ is built with the fixture, so it sees every line each test produces.
class MigrateLegacyFileName : public ::testing::Test {
 protected:
  std::filesystem::path legacy() const { return dir_ / "warp_config.json"; }
  std::filesystem::path opaque() const {
    return opaque_file_path(dir_.path().string(), "warp_cfg");
  }
  void migrate() { migrate_legacy_file_name(dir_.path().string(), "warp_config.json", "warp_cfg"); }

  TempDir dir_;
  LogCapture capture_;
};

// The content moves unchanged and two INFO lines record the legacy name and the new path.
TEST_F(MigrateLegacyFileName, RenamesTheLegacyFileAndLogs) {
  write_text_file(legacy(), "{\"a\":1}");
  migrate();
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_EQ(read_text_file(opaque()), "{\"a\":1}");
  const std::string name = opaque().filename().string();
  EXPECT_EQ(capture_.lines(),
            (std::vector<std::string>{
                "INFO proxy_config::filenames: [filenames] 迁移历史明文配置文件名到不透明哈希 "
                "legacy_name=warp_config.json new_path=" +
                    dir_.path().string() + "/" + name,
                "INFO proxy_config::filenames: [filenames] 已迁移 warp_config.json -> " + name,
            }));
}

// An existing opaque file is never overwritten; both files stay and nothing is logged.
TEST_F(MigrateLegacyFileName, LeavesBothFilesWhenTheOpaqueOneExists) {
  write_text_file(legacy(), "old");
  write_text_file(opaque(), "new");
  migrate();
  EXPECT_EQ(read_text_file(legacy()), "old");
  EXPECT_EQ(read_text_file(opaque()), "new");
  EXPECT_TRUE(capture_.lines().empty());
}

// Without a legacy file nothing is created and nothing is logged.
TEST_F(MigrateLegacyFileName, DoesNothingWithoutTheLegacyFile) {
  migrate();
  EXPECT_FALSE(std::filesystem::exists(opaque()));
  EXPECT_TRUE(capture_.lines().empty());
}

// Only a last component exactly equal to mihomo, xray or sing-box is removed, ignoring trailing
// slashes. Case and suffix variants are returned unchanged, trailing slash included. Removing the
// only component gives "/" for an absolute path and "." for a relative one.
TEST(NormalizeEngineDataDir, StepsOutOfAnEngineDirectoryOnly) {
  struct Row {
    std::string path;
    std::string normalized;
  };
  const std::vector<Row> rows = {
      {"/data/quelt/mihomo", "/data/quelt"},
      {"/data/quelt/mihomo/", "/data/quelt"},
      {"/data/quelt/xray", "/data/quelt"},
      {"/data/quelt/sing-box//", "/data/quelt"},
      {"/mihomo", "/"},
      {"mihomo", "."},
      {"/data/quelt/Mihomo", "/data/quelt/Mihomo"},
      {"/data/quelt/mihomo2/", "/data/quelt/mihomo2/"},
      {"/data/quelt", "/data/quelt"},
      {"/", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(normalize_engine_data_dir(row.path), row.normalized);
  }
}

}  // namespace
}  // namespace quelt
