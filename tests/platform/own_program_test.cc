/*
 * Table-driven check of program_file_of_link: an absolute link splits into directory and file
 * name, a trailing " (deleted)" marker is dropped, and a file at the root keeps "/" as its
 * directory. Relative links, links ending in a slash and the empty link give no value.
 */
#include "platform/own_program.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::process {
namespace {

TEST(OwnProgramFile, NameAndDirectoryComeFromTheProgramFileLink) {
  struct Row {
    std::string link;
    std::string dir;  // empty: no program file
    std::string name;
  };
  const Row rows[] = {
      {"/usr/local/bin/quelt-cli", "/usr/local/bin", "quelt-cli"},
      {"/opt/q/bin/qc (deleted)", "/opt/q/bin", "qc"},
      {"/qc", "/", "qc"},
      {"bin/qc", "", ""},
      {"/opt/q/bin/", "", ""},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link);
    const auto file = program_file_of_link(row.link);
    // An empty dir in a row means no value is expected. A mismatch here ends the whole test, so
    // the rows after it go unchecked.
    ASSERT_EQ(file.has_value(), !row.dir.empty());
    if (!file) continue;
    EXPECT_EQ(file->dir, row.dir);
    EXPECT_EQ(file->name, row.name);
  }
}

}  // namespace
}  // namespace quelt::process
