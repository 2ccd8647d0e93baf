#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::unicode {
namespace {

TEST(UnicodeClasses, RustCharSemantics) {
  struct Row {
    char32_t cp;
    bool whitespace, alphabetic, numeric;
  };
  const Row rows[] = {
      {U' ', true, false, false},
      {U'\v', true, false, false},
      {U'\u0085', true, false, false},
      {U'\u00A0', true, false, false},
      {U'\u3000', true, false, false},
      {U'\u200B', false, false, false},  // zero width: not White_Space
      {U'a', false, true, false},
      {U'中', false, true, false},
      {U'ª', false, true, false},
      {U'7', false, false, true},
      {U'٣', false, false, true},
      {U'½', false, false, true},
      {U'Ⅻ', false, true, true},
      {U'_', false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<unsigned>(row.cp));
    EXPECT_EQ(is_whitespace(row.cp), row.whitespace);
    EXPECT_EQ(is_alphabetic(row.cp), row.alphabetic);
    EXPECT_EQ(is_numeric(row.cp), row.numeric);
    EXPECT_EQ(is_alphanumeric(row.cp), row.alphabetic || row.numeric);
  }
}

TEST(UnicodeTrim, RemovesWhiteSpaceOnly) {
  struct Row {
    std::string in, both, start, end;
  };
  const Row rows[] = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", "", ""},
      {"\u3000\u00A0 节点 A \u2029\u0085", "节点 A", "节点 A \u2029\u0085", "\u3000\u00A0 节点 A"},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},
      {" \xff ", "\xff", "\xff ", " \xff"},  // ill-formed bytes are content
      {" a\xe3\x80", "a\xe3\x80", "a\xe3\x80", " a\xe3\x80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(trim(row.in), row.both);
    EXPECT_EQ(trim_start(row.in), row.start);
    EXPECT_EQ(trim_end(row.in), row.end);
  }
}

TEST(UnicodeCase, FullMappingsLikeRust) {
  struct Row {
    std::string in, lower, upper;
  };
  const Row rows[] = {
      {"Example.COM", "example.com", "EXAMPLE.COM"},
      {"tschüß", "tschüß", "TSCHÜSS"},
      {"ὈΔΥΣΣΕΎΣ", "ὀδυσσεύς", "ὈΔΥΣΣΕΎΣ"},
      {"İstanbul", "i̇stanbul", "İSTANBUL"},
      {"ǅ", "ǆ", "Ǆ"},
      {"ﬁ", "ﬁ", "FI"},
      {"香港 HK", "香港 hk", "香港 HK"},
      {"A\xff"
       "B\xe4",
       "a\xff"
       "b\xe4",
       "A\xff"
       "B\xe4"},
      {"", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(to_lowercase(row.in), row.lower);
    EXPECT_EQ(to_uppercase(row.in), row.upper);
  }
}

TEST(Utf8, ValidationReportsLikeRust) {
  struct Row {
    std::string bytes;
    std::string outcome;
  };
  const Row rows[] = {
      {"héllo 中文 😀", "ok"},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"x\xe4\xb8", "incomplete utf-8 byte sequence from index 1"},
      {"x\xe4\xb8y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98y", "invalid utf-8 sequence of 3 bytes from index 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.outcome);
    auto r = validate_utf8(row.bytes);
    EXPECT_EQ(r ? "ok" : r.error().message(), row.outcome);
    EXPECT_EQ(is_valid_utf8(row.bytes), r.has_value());
  }
}

TEST(Utf8, DecodeEncodeAndLossy) {
  EXPECT_EQ(decode_utf8("a中😀").value(), U"a中😀");
  EXPECT_EQ(decode_utf8("a\xff").error(), (Utf8Error{.valid_up_to = 1, .error_len = 1}));
  std::string out;
  for (char32_t cp : {U'a', U'é', U'中', U'😀', char32_t{0xD800}, char32_t{0x110000}}) {
    append_utf8(out, cp);
  }
  EXPECT_EQ(out, "aé中😀\uFFFD\uFFFD");
  EXPECT_EQ(from_utf8_lossy("ok\xff\xe4\xb8y\xf0\x9f"), "ok\uFFFD\uFFFDy\uFFFD");
  EXPECT_EQ(from_utf8_lossy("干净"), "干净");
}

TEST(Utf8, CountingAndCuttingByCharacters) {
  const std::string text = "a中😀b";  // 1 + 3 + 4 + 1 bytes
  EXPECT_EQ(char_count(text), 4u);
  EXPECT_EQ(truncate_chars(text, 0), "");
  EXPECT_EQ(truncate_chars(text, 2), "a中");
  EXPECT_EQ(truncate_chars(text, 3), "a中😀");
  EXPECT_EQ(truncate_chars(text, 9), text);
  const std::size_t expected_floor[] = {0, 1, 1, 1, 4, 4, 4, 4, 8, 9, 9};
  for (std::size_t i = 0; i <= 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(floor_char_boundary(text, i), expected_floor[i]);
  }
}

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Row {
    std::string_view text;
    std::size_t width;
  };
  const Row rows[] = {
      {"", 0},
      {"abc", 3},
      {"中文", 4},
      {"ｶﾅ", 2},       // halfwidth katakana
      {"ＡＢ", 4},      // fullwidth Latin
      {"e\u0301", 1},  // e + combining acute
      {"😀", 2},
      {"🇭🇰", 2},       // two regional indicators, one column each
      {"a\u200Db", 2},  // zero width joiner
      {"\t\x1b", 0},    // control characters
      {"\xff", 1},      // ill-formed byte
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(display_width(row.text), row.width);
  }
}

TEST(DisplayWidth, TruncatesWithoutSplittingWideCharacters) {
  EXPECT_EQ(truncate_to_width("ab中文", 3), "ab");
  EXPECT_EQ(truncate_to_width("ab中文", 4), "ab中");
  EXPECT_EQ(truncate_to_width("ab中文", 99), "ab中文");
  EXPECT_EQ(truncate_to_width("中文", 0), "");
  EXPECT_EQ(truncate_to_width("e\u0301x", 1), "e\u0301");
}

}  // namespace
}  // namespace quelt::unicode
