/*
 * Tests printable_text, which removes from outside text everything a terminal would act on: C0 and
 * C1 controls, including ESC and DEL, and bidirectional overrides and isolates. Emoji, flags, CJK
 * and other marks are kept. Ill-formed UTF-8 becomes U+FFFD. Line breaks are dropped, or with
 * LineBreaks::Keep a CRLF becomes a single line feed.
 */
#include "cli/terminal/console_output.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::cli {
namespace {

TEST(PrintableText, LeavesOutWhatATerminalWouldObey) {
  struct Row {
    const char* name;
    std::string outside;
    LineBreaks breaks;
    std::string shown;
  };
  // Only the control characters go, so the parameters of a stripped sequence stay visible as text,
  // as with ]0;TITLE. The mark U+200F stays while the isolate U+2067 next to it goes. Each byte of
  // the overlong pair becomes a replacement character, so it never turns into ESC.
  const Row rows[] = {
      {"a settings document's version with a title and a colour",
       "9.9.9-\x1b]0;TITLE\x07\x1b[41mred", LineBreaks::Drop, "9.9.9-]0;TITLE[41mred"},
      {"emoji, flags and CJK stay", "🇭🇰 香港 01 ⚡️ 日本", LineBreaks::Drop,
       "🇭🇰 香港 01 ⚡️ 日本"},
      {"every C0 character, DEL too", std::string("a\0b\tc\rd\177e", 10), LineBreaks::Drop,
       "abcde"},
      {"a line break where the line holds none", "one\ntwo", LineBreaks::Drop, "onetwo"},
      {"a line break where a line may hold one", "one\r\ntwo", LineBreaks::Keep, "one\ntwo"},
      {"C1 controls: CSI and OSC in their 8-bit forms", "a\u009b31mb\u009d0;T\u009cc",
       LineBreaks::Drop, "a31mb0;Tc"},
      {"bidi overrides and isolates", "a\u202ecba\u202c\u2066x\u2069\u202a\u202b\u202d",
       LineBreaks::Drop, "acbax"},
      {"marks next to them stay", "a\u200fb\u2067", LineBreaks::Drop, "a\u200fb"},
      {"ill-formed UTF-8 becomes the replacement character", "a\377b\xc3", LineBreaks::Drop,
       "a\uFFFDb\uFFFD"},
      {"an overlong ESC is no ESC", "\xc0\x9b[1m", LineBreaks::Drop, "\uFFFD\uFFFD[1m"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(printable_text(row.outside, row.breaks), row.shown);
  }
}

}  // namespace
}  // namespace quelt::cli
