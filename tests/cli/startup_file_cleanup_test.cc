/*
 * Tests removing wrapper lines from a shell startup file, both the text filter that drops every
 * line containing the marker and the file-level call that rewrites the file. Rewriting goes
 * through a symbolic link to its target, keeps the target's permission bits, and reports whether
 * anything was removed.
 */
#include "cli/startup_file_cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

constexpr std::string_view kMarker = "qc shell-init";

TEST(StartupFileCleanup, DropsMarkerLinesAndKeepsTheRestInOrder) {
  struct Row {
    std::string text;
    std::string kept;
  };
  // Output lines end in a bare line feed: CRLF becomes LF, and a last line without one gains it,
  // as the a\r row shows. A file holding only a marker line comes out as a single line feed rather
  // than empty.
  const Row rows[] = {
      {"a\neval \"$(qc shell-init)\"\nb\n", "a\nb\n"},
      {"eval \"$(qc shell-init)\"\r\n\nb\r\neval \"$(qc shell-init)\"", "\nb\n"},
      {"eval \"$(qc shell-init)\"\n", "\n"},
      {"a\r", "a\r\n"},  // a carriage return without a line feed stays
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(without_marker_lines(row.text, kMarker), row.kept);
  }
}

TEST(StartupFileCleanup, RewritesTheLinkedFileKeepingItsModeAndTheLink) {
  testing::TempDir dir;
  testing::write_text_file(dir / "dotfiles-bashrc", "x\neval \"$(qc shell-init)\"\n");
  ::chmod((dir / "dotfiles-bashrc").c_str(), 0640);
  std::filesystem::create_symlink(dir / "dotfiles-bashrc", dir / ".bashrc");

  // The path passed is the link. The link must survive, and the new content lands in its target.
  const auto removed = remove_wrapper_lines(dir / ".bashrc", kMarker);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, WrapperRemoval::Removed);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".bashrc"));
  EXPECT_EQ(testing::read_text_file(dir / "dotfiles-bashrc"), "x\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dotfiles-bashrc").c_str(), &st), 0);
  // Only the permission bits are compared; the 0640 set before the rewrite must still hold after
  // it.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A second pass finds nothing and returns NotPresent, as does a path that does not exist, rather
  // than an error.
  const auto again = remove_wrapper_lines(dir / ".bashrc", kMarker);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, WrapperRemoval::NotPresent);
  EXPECT_EQ(remove_wrapper_lines(dir / "missing", kMarker).value(), WrapperRemoval::NotPresent);
}

}  // namespace
}  // namespace quelt::cli
