/*
 * Covers QueltCore helpers. engines_dir puts the engines directory beside the data directory,
 * treating a data directory named mihomo or xray as standing for its parent, and creates it with
 * mode 0700. When it cannot be created, it still returns the path. QueltCore::build refuses an
 * engine type that is not built in with a config error. core_internal_error logs the engine
 * error's detail and returns only the bare code.
 */
#include "core/quelt_core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

TEST(EnginesDir, EngineDirectoryStandsForItsParentAndIsCreatedPrivate) {
  testing::TempDir dir;
  struct Row {
    std::filesystem::path data_dir;
    std::filesystem::path want;
  };
  const Row rows[] = {
      {dir / "data", dir / "data" / "engines"},
      {dir / "root" / "mihomo", dir / "root" / "engines"},
      {dir / "other" / "xray", dir / "other" / "engines"},
  };
  // Each row's directory must both be returned and exist afterwards as a directory with permission
  // bits exactly 0700.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data_dir);
    EXPECT_EQ(engines_dir(row.data_dir.string()), row.want.string());
    struct stat st {};
    ASSERT_EQ(::stat(row.want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(EnginesDir, UncreatableLocationStillGivesThePath) {
  testing::TempDir dir;
  testing::write_text_file(dir / "file", "x");
  // The parent is a regular file, so nothing can be created under it, but the path is still
  // computed.
  EXPECT_EQ(engines_dir((dir / "file").string()), (dir / "file" / "engines").string());
}

TEST(QueltCoreBuild, EngineKindNotBuiltInFails) {
  testing::TempDir dir;
  CoreStatics statics;
  CoreOptions options;
  // Points the build at statics owned by this test.
  options.statics = &statics;
  auto core = QueltCore::build(dir.path().string(), engine::EngineType::Xray, std::move(options));
  ASSERT_FALSE(core.has_value());
  EXPECT_EQ(core.error().kind, engine::EngineError::Kind::ConfigError);
}

TEST(CoreInternalError, LogsEngineErrorAndReturnsBareCode) {
  testing::LogCapture logs;
  const CoreError error =
      core_internal_error("engine_start_failed", engine::EngineError::process_exited(-9));
  // The returned error carries the code alone; the exit code -9 appears only in the log.
  EXPECT_EQ(error, CoreError::from_code("engine_start_failed"));
  EXPECT_TRUE(logs.contains(
      "internal error code=engine_start_failed detail=Process exited with code: -9"));
}

}  // namespace
}  // namespace quelt
