/*
 * Pins the behaviour of the regex wrapper. A bad pattern comes back as an error value with a
 * readable message, and full and partial matching differ. Case-insensitive mode folds non-ASCII
 * letters. find_all follows Rust's rules for empty matches over UTF-8 byte offsets. Captures,
 * including named and absent groups, and replacement by callback or by literal text are covered as
 * well.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::regex {
namespace {

// Compiles with the given options and records a nonfatal failure that carries the compile error.
Regex must_compile(std::string_view pattern, RegexOptions options = {}) {
  auto re = Regex::compile(pattern, options);
  EXPECT_TRUE(re) << re.error().message();
  return std::move(*re);
}

// Renders each match as start..end[text] followed by a space, so no matches render as "".
std::string spans(const std::vector<Match>& matches) {
  std::string out;
  for (const auto& m : matches) {
    out +=
        std::to_string(m.start) + ".." + std::to_string(m.end) + "[" + std::string(m.text) + "] ";
  }
  return out;
}

TEST(Regex, InvalidPatternIsAValue) {
  auto re = Regex::compile("(abc");
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().message(), "invalid regular expression `(abc`: missing ): (abc");
}

TEST(Regex, FullAndPartialMatch) {
  const Regex re = must_compile(R"(v?\d+\.\d+)");
  EXPECT_TRUE(re.full_match("v1.18"));
  EXPECT_FALSE(re.full_match("mihomo v1.18"));
  EXPECT_TRUE(re.partial_match("mihomo v1.18 linux"));
  EXPECT_FALSE(re.partial_match("no version"));
  EXPECT_EQ(re.pattern(), R"(v?\d+\.\d+)");
}

TEST(Regex, CaseInsensitiveIsUnicodeAware) {
  // "Ώ" matches "ώ" only under Insensitive. The last line shows the default compares case exactly.
  const Regex re = must_compile("香港|hk|ώ", {.letter_case = Case::Insensitive});
  EXPECT_TRUE(re.partial_match("🇭🇰 HK 01"));
  EXPECT_TRUE(re.partial_match("香港节点"));
  EXPECT_TRUE(re.partial_match("Ώ"));
  EXPECT_FALSE(must_compile("hk").partial_match("HK"));
}

TEST(Regex, FindAllFollowsRustEmptyMatchRules) {
  struct Row {
    const char* pattern;
    std::string text;
    const char* spans;
  };
  // Offsets are in bytes, and "中" takes 3 in UTF-8, so the empty pattern matches at 0, 3 and 4,
  // never inside the character. For "a*" on "baaab" the matches are empty at 0, "aaa" at 1..4,
  // then empty at 5, but never empty at 4, where the previous match ended.
  const Row rows[] = {
      {"a*", "baaab", "0..0[] 1..4[aaa] 5..5[] "},
      {"", "中a", "0..0[] 3..3[] 4..4[] "},
      {"^a", "aaa", "0..1[a] "},
      {R"(\d+)", "a1b22c333", "1..2[1] 3..5[22] 6..9[333] "},
      {"x", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern);
    EXPECT_EQ(spans(must_compile(row.pattern).find_all(row.text)), row.spans);
  }
}

TEST(Regex, CapturesReportMissingGroupsAndNames) {
  // Group 0 is the whole match, "port" is group 1 and the unnamed inner group is 2, so captures
  // has 3 entries. Group 2 is absent for "8080".
  const Regex re = must_compile(R"((?P<port>\d+)(?:-(\d+))?)");
  EXPECT_EQ(re.group_count(), 2u);
  EXPECT_EQ(re.group_index("port"), 1u);
  EXPECT_EQ(re.group_index("nope"), std::nullopt);
  auto caps = re.captures("ports 8080 and 1-9");
  ASSERT_TRUE(caps);
  ASSERT_EQ(caps->size(), 3u);
  EXPECT_EQ((*caps)[0]->text, "8080");
  EXPECT_EQ((*caps)[0]->start, 6u);
  EXPECT_EQ((*caps)[1]->text, "8080");
  EXPECT_FALSE((*caps)[2]);
  const auto all = re.captures_all("ports 8080 and 1-9");
  ASSERT_EQ(all.size(), 2u);
  // The second match, "1-9", fills group 2 with "9".
  EXPECT_EQ(all[1][2]->text, "9");
  EXPECT_FALSE(re.captures("none"));
  EXPECT_FALSE(re.find("none"));
}

TEST(Regex, ReplaceAllWithCallbackAndLiteral) {
  const Regex email = must_compile(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  const std::string masked = email.replace_all(
      "mail a.b@example.com or c@d.org now",
      [](const Captures& caps) { return std::string(caps[0]->text.substr(0, 1)) + "***"; });
  EXPECT_EQ(masked, "mail a*** or c*** now");
  // replace_all_literal inserts "$1" verbatim instead of expanding it as a group reference.
  EXPECT_EQ(must_compile(R"(\d)").replace_all_literal("a1b2", "$1"), "a$1b$1");
  EXPECT_EQ(must_compile("x").replace_all_literal("abc", "y"), "abc");
}

}  // namespace
}  // namespace quelt::regex
