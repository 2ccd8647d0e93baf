#include "cli/terminal/plain_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/unicode.h"

namespace quelt::cli {
namespace {

// The front's copies must agree with the program's own text helpers.
const std::string kTexts[] = {
    "",
    "2080",
    " \t2080\r\n",
    "\u00a02080\u3000",
    "\u200ax\u2028",
    "\u200bx",       // U+200B is not white space
    "\u0085\u1680",  // all white space
    "中文 ",
    "\U0001F600",
    "\xff",
    "\xc0\xaf",          // overlong "/"
    "\xe0\x80\xaf",      // overlong
    "\xed\xa0\x80",      // surrogate
    "\xf4\x90\x80\x80",  // above U+10FFFF
    "\xe4\xb8",          // cut short
    "a\x80",             // stray continuation byte
};

TEST(PlainText, Utf8CheckAgreesWithThePlatform) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(is_utf8_bytes(text.data(), text.size()), json::is_utf8(text));
  }
}

TEST(PlainText, TrimAgreesWithThePlatform) {
  for (const std::string& text : kTexts) {
    if (!json::is_utf8(text)) continue;
    SCOPED_TRACE(::testing::PrintToString(text));
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    trim_white_space(&begin, &end);
    EXPECT_EQ(std::string_view(begin, end), unicode::trim(text));
  }
}

}  // namespace
}  // namespace quelt::cli
