/*
 * Tests take_out_wrapper_lines, which removes lines holding only the eval shell-init line of a
 * given program from startup-file text. It counts the removals and reports the lines that still
 * mention the program. Every byte outside a removed line must stay as it was. A wrapper line is
 * left in place when it is the only or last command of a block, the right side of && or ||, a
 * continued line, or a function body.
 */
#include "cli/shell/wrapper_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::cli {
namespace {

constexpr char kQcWrapperLine[] = "eval \"$(qc shell-init)\"";

std::string with_wrapper(std::string_view before, std::string_view after) {
  return std::string(before) + kQcWrapperLine + std::string(after);
}

TEST(WrapperLines, OnlyAWrapperLineStandingOnItsOwnGoesAndEveryOtherByteStays) {
  struct Row {
    std::string name;
    std::string text;
    std::string kept;
    // Line numbers in the input, counted from 1, of kept lines that still contain the program's
    // shell-init call.
    std::vector<std::size_t> left_lines;
    // Rows that list left_lines rely on this default of zero removals.
    std::size_t removed = 0;
  };
  const Row rows[] = {
      {"plain", with_wrapper("a\n", "\nb\n"), "a\nb\n", {}, 1},
      {"blanks and CRLF", with_wrapper("x\r\n \t", "\t \r\ny\r\n"), "x\r\ny\r\n", {}, 1},
      {"no final line feed", with_wrapper("x\r\n", ""), "x\r\n", {}, 1},
      {"twice, the rest untouched",
       with_wrapper("", "\nexport A=1\r\n") + kQcWrapperLine + "\n\n# tail",
       "export A=1\r\n\n# tail",
       {},
       2},
      {"inside a block among other commands",
       with_wrapper("if a; then\n  x\n  ", "\n  y\nfi\n"),
       "if a; then\n  x\n  y\nfi\n",
       {},
       1},
      {"after a finished block",
       with_wrapper("if a; then\n  x\nfi\n", "\n"),
       "if a; then\n  x\nfi\n",
       {},
       1},
      {"guarded one-liner",
       with_wrapper("if command -v qc >/dev/null; then ", "; fi\n"),
       with_wrapper("if command -v qc >/dev/null; then ", "; fi\n"),
       {1}},
      {"whole body of a block",
       with_wrapper("x=1\nif a; then\n  ", "\nfi\n"),
       with_wrapper("x=1\nif a; then\n  ", "\nfi\n"),
       {3}},
      {"last command of a block",
       with_wrapper("if a; then\n  x\n  ", "\nfi\n"),
       with_wrapper("if a; then\n  x\n  ", "\nfi\n"),
       {3}},
      {"right side of &&",
       with_wrapper("command -v qc >/dev/null &&\n  ", "\necho next\n"),
       with_wrapper("command -v qc >/dev/null &&\n  ", "\necho next\n"),
       {2}},
      {"behind a comment after ||",
       with_wrapper("false || # why\n\n# note\n", "\n"),
       with_wrapper("false || # why\n\n# note\n", "\n"),
       {4}},
      {"continued line", with_wrapper("true \\\n", "\n"), with_wrapper("true \\\n", "\n"), {2}},
      {"function body", with_wrapper("f() {\n", "\n}\n"), with_wrapper("f() {\n", "\n}\n"), {2}},
      {"alias", "alias qi='qc shell-init'\r\n", "alias qi='qc shell-init'\r\n", {1}},
      {"other program", "eval \"$(qcx shell-init)\"\n", "eval \"$(qcx shell-init)\"\n", {}},
      {"with an argument", "eval \"$(qc shell-init)\" x\n", "eval \"$(qc shell-init)\" x\n", {1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The program name must match exactly: the qcx row neither removes nor reports anything.
    const auto lines = take_out_wrapper_lines(row.text, "qc");
    EXPECT_EQ(lines.kept, row.kept);
    EXPECT_EQ(lines.removed, row.removed);
    EXPECT_EQ(lines.left_lines, row.left_lines);
  }
}

}  // namespace
}  // namespace quelt::cli
