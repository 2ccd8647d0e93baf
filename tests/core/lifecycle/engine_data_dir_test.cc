/*
 * Checks engine_data_dir: a root that already ends in the engine's folder name is returned as is,
 * and otherwise the folder name is appended. The folder is created with mode 0700, and the path
 * still comes back when it cannot be created.
 */
#include "core/lifecycle/engine_data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quelt {
namespace {

TEST(EngineDataDir, LiesBelowTheDataRootAndIsPrivate) {
  testing::TempDir dir;
  const std::filesystem::path root = dir / "data";
  EXPECT_EQ(engine_data_dir((root / "mihomo").string(), engine::EngineType::Mihomo),
            (root / "mihomo").string());
  EXPECT_EQ(engine_data_dir(root.string(), engine::EngineType::Xray), (root / "xray").string());
  EXPECT_EQ(engine_data_dir((root / "sing-box").string(), engine::EngineType::SingBox),
            (root / "sing-box").string());
  struct stat info {};
  ASSERT_EQ(::stat((root / "xray").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(EngineDataDir, AnUncreatableDirectoryStillGivesThePath) {
  testing::TempDir dir;
  // A regular file in place of the root makes the engine folder uncreatable.
  testing::write_text_file(dir / "file", "x");
  EXPECT_EQ(engine_data_dir((dir / "file").string(), engine::EngineType::Mihomo),
            (dir / "file" / "mihomo").string());
}

}  // namespace
}  // namespace quelt
