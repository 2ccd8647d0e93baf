/*
 * Tests write_file_atomic. A successful write replaces the target's content, leaves the file
 * readable and writable by the owner only, and leaves no temporary file beside it. A write into a
 * missing directory fails with internal_unexpected and no params, while the log carries the path
 * and the OS error text.
 */
#include "core/groups/atomic_file_write.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

TEST(CoreAtomicFileWrite, ReplacesTheFileOwnerOnlyAndLeavesNothingElse) {
  testing::TempDir dir;
  testing::write_text_file(dir / "f", "old");
  ASSERT_TRUE(write_file_atomic(dir / "f", "new"));
  EXPECT_EQ(testing::read_text_file(dir / "f"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry is left in the directory, so no temporary file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(CoreAtomicFileWrite, MissingDirectoryFailsAtCreateWithTheDetailLogged) {
  testing::TempDir dir;
  testing::LogCapture log;
  auto written = write_file_atomic(dir / "missing" / "f", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "internal_unexpected");
  EXPECT_TRUE(written.error().params.empty());
  EXPECT_TRUE(log.contains(fmt::format("detail=create {}", (dir / "missing").native())));
  EXPECT_TRUE(log.contains("No such file or directory"));
  // The failed write does not create the missing directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace quelt
