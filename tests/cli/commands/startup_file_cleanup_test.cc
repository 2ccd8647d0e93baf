/*
 * Checks clean_startup_file against a temporary home. The function rewrites a start-up file to
 * drop the "qc shell-init" wrapper line and reports how many lines it removed. When it refuses, it
 * returns an error text and leaves the file as it was. The cases cover a symlinked file inside the
 * home, a link that points out of the home, and a file owned by another user.
 */
#include "cli/commands/startup_file_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

// One ordinary line followed by the wrapper line. After cleaning only "x\n" should remain, so
// removed is 1.
constexpr char kText[] = "x\neval \"$(qc shell-init)\"\n";

TEST(StartupFileCleanup, RewritesALinkedFileInsideTheHomeKeepingLinkModeAndOwner) {
  TempDir home;
  std::filesystem::create_directories(home / "dotfiles");
  write_text_file(home / "dotfiles/bashrc", kText);
  ::chmod((home / "dotfiles/bashrc").c_str(), 0640);
  // The relative link target resolves inside the home, so the rewrite goes through the link and is
  // not refused. The link itself must still be a link afterwards.
  std::filesystem::create_symlink("dotfiles/bashrc", home / ".bashrc");

  const auto cleaned = clean_startup_file(home.path(), ".bashrc", "qc");
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error();
  EXPECT_EQ(cleaned->removed, 1u);
  EXPECT_TRUE(std::filesystem::is_symlink(home / ".bashrc"));
  EXPECT_EQ(read_text_file(home / "dotfiles/bashrc"), "x\n");
  struct stat st {};
  ASSERT_EQ(::stat((home / "dotfiles/bashrc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Counting the directory entries proves the rewrite left nothing beside the target; only bashrc
  // remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home / "dotfiles"),
                          std::filesystem::directory_iterator()),
            1);  // no temporary left beside it

  // A second run finds no wrapper left, and a missing .zshrc is not an error. Both report zero
  // removed.
  const auto again = clean_startup_file(home.path(), ".bashrc", "qc");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->removed, 0u);
  const auto missing = clean_startup_file(home.path(), ".zshrc", "qc");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->removed, 0u);
}

TEST(StartupFileCleanup, ALinkOutOfTheHomeIsReportedAndLeft) {
  TempDir home, elsewhere;
  write_text_file(elsewhere / "shared-bashrc", kText);
  std::filesystem::create_symlink(elsewhere / "shared-bashrc", home / ".bashrc");

  const auto cleaned = clean_startup_file(home.path(), ".bashrc", "qc");
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error(), "它链接到 " + home.path().string() + " 之外的 " +
                                 (elsewhere / "shared-bashrc").string() + "，未改动");
  EXPECT_EQ(read_text_file(elsewhere / "shared-bashrc"), kText);
}

TEST(StartupFileCleanup, AFileOfAnotherOwnerIsReportedAndLeft) {
  // Giving the file to uid 65534 needs chown rights, so any other user skips the case.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir home;
  write_text_file(home / ".bashrc", kText);
  ASSERT_EQ(::chown((home / ".bashrc").c_str(), 65534, 65534), 0);

  const auto cleaned = clean_startup_file(home.path(), ".bashrc", "qc");
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error(), (home / ".bashrc").string() + " 或其目录不属于 " +
                                 home.path().string() + " 的主人，未改动");
  EXPECT_EQ(read_text_file(home / ".bashrc"), kText);
}

}  // namespace
}  // namespace quelt::cli
