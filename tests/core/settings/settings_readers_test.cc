/*
 * Tests the low-level readers that every settings section uses. These cover numbers and lenient
 * booleans read from either numbers or text, string lists, plan id scopes, text localised by the
 * shared UI locale, email suffixes, parameter pairs, remote source refs, key samples, log
 * truncation with redaction, and the fetchable-URL check. Each case fixes the rule for wrong
 * types, range limits and blanks.
 */
#include "core/settings/settings_readers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cli_support.h"
#include "platform/json.h"

namespace quelt {
namespace {

json::Value reader_doc(std::string_view text) { return json::parse(text).value(); }

TEST(SettingsReaders, U64ReadsNumbersAndDecimalTextsNarrowedTo32Bits) {
  struct Row {
    const char* value;
    std::uint32_t expected;
  };
  // Text is trimmed and may start with '+'. Text that overflows 32 bits gives 0, while a JSON
  // number above the range saturates to 4294967295. Fractions are truncated (3.9 gives 3), and
  // negatives and booleans give 0.
  const Row rows[] = {
      {R"(" 42 ")", 42},
      {R"("+7")", 7},
      {R"("-3")", 0},
      {R"("4294967296")", 0},
      {"3.9", 3},
      {"-2.5", 0},
      {"1e30", 4294967295U},
      {"true", 0},
      {R"("+")", 0},
      {R"("1-2")", 0},
      {"18446744073709551615", 4294967295U},
      {R"("99999999999999999999")", 0},
      {"-1", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(json_get_u64(reader_doc(std::string(R"({"n":)") + row.value + "}"), "n"),
              row.expected);
  }
  // A missing key reads as 0.
  EXPECT_EQ(json_get_u64(reader_doc("{}"), "n"), 0U);
}

TEST(SettingsReaders, LenientBoolAcceptsOnlyItsFewTrueForms) {
  // Only true, the text "1", the text true in any case, and a positive integer count as true. Text
  // is not trimmed, so " true" is false, and so is an integer outside the signed 64-bit range.
  for (const char* yes : {"true", R"("1")", R"("TRUE")", R"("True")", "2"}) {
    SCOPED_TRACE(yes);
    EXPECT_TRUE(json_get_lenient_bool(reader_doc(std::string(R"({"b":)") + yes + "}"), "b"));
  }
  for (const char* no : {R"("0")", R"("yes")", R"(" true")", "0", "-1", "1.5", "null",
                         "9223372036854775808", "[]"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(json_get_lenient_bool(reader_doc(std::string(R"({"b":)") + no + "}"), "b"));
  }
}

TEST(SettingsReaders, TextsAreVerbatimAndWrongTypesGiveDefaults) {
  const auto v = reader_doc(
      R"({"n":5,"s":"  x ","l":["a","",3,"b"],"t":"a","i":-9,"u":9223372036854775808,"f":2.5})");
  // Strings are returned verbatim with their spaces, and a number gives "". string_array keeps
  // empty strings but drops non-strings, while text_list drops both.
  EXPECT_EQ(json_get_string(v, "n"), "");
  EXPECT_EQ(json_get_string(v, "s"), "  x ");
  EXPECT_EQ(json_get_string_array(v, "l"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(json_get_text_list(v, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(json_get_string_array(v, "t").empty());
  EXPECT_EQ(json_get_i64(v, "i"), -9);
  // i64 gives 0 for a value beyond the signed range and for a fraction. f64 accepts an integer.
  // The text "false" is not a boolean, so the default true stands.
  EXPECT_EQ(json_get_i64(v, "u"), 0);
  EXPECT_EQ(json_get_i64(v, "f"), 0);
  EXPECT_EQ(json_get_f64(v, "i"), -9.0);
  EXPECT_TRUE(json_get_bool(reader_doc(R"({"b":"false"})"), "b", true));
}

TEST(SettingsReaders, UserScopeKeepsPositivePlanIdsInOrder) {
  // Integers and trimmed decimal text with an optional '+' are kept if positive, in the given
  // order and with duplicates (1 appears twice). 5.0 and "x" are dropped, and a non-array gives an
  // empty list.
  const auto v = reader_doc(R"({"planIds":[1,"2"," 3 ",0,-4,5.0,"x",1,"+6","-7"]})");
  EXPECT_EQ(parse_user_scope(v), (std::vector<std::int64_t>{1, 2, 3, 1, 6}));
  EXPECT_TRUE(parse_user_scope(reader_doc(R"({"planIds":"1"})")).empty());
}

TEST(SettingsReaders, LocalizedTextFollowsTheUiLocaleThenEnThenZhCn) {
  struct Row {
    const char* locale;  // for set_panel_ui_locale; "" clears it
    const char* value;
    std::optional<std::string> expected;
  };
  // zh takes zh_CN and falls to en when zh_CN is blank. The hyphenated "zh-CN" key is not matched.
  // A lone "ja" key still yields J. A non-string value or an array gives none, and a plain string
  // is returned as it is. en takes en, and a cleared locale takes zh_CN.
  const Row rows[] = {
      {"zh", R"({"zh_CN":"A","en":"B"})", "A"}, {"zh", R"({"zh_CN":"  ","en":"B"})", "B"},
      {"zh", R"({"zh-CN":"A"})", std::nullopt}, {"zh", R"({"ja":"J"})", "J"},
      {"zh", R"({"zh_CN":5})", std::nullopt},   {"zh", R"("")", ""},
      {"zh", R"(["A"])", std::nullopt},         {"en", R"({"zh_CN":"A","en":"B"})", "B"},
      {"", R"({"zh_CN":"A","en":"B"})", "A"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.locale) + " " + row.value);
    set_panel_ui_locale(row.locale);
    const auto value = reader_doc(row.value);
    EXPECT_EQ(read_localized_text(&value), row.expected);
  }
  // Restores zh because the locale is process-wide.
  set_panel_ui_locale("zh");
  EXPECT_EQ(read_localized_text(nullptr), std::nullopt);
}

TEST(SettingsReaders, SmallTextHelpers) {
  // Suffixes are trimmed, lose any leading '@', are lower-cased and are deduplicated in first-seen
  // order. Empty entries and a bare "@" are dropped.
  EXPECT_EQ(normalize_email_suffixes({"@Abc.X", " @@def.y ", "abc.x", "", "@", "Def.Y"}),
            (std::vector<std::string>{"abc.x", "def.y"}));
  // Pieces are trimmed, and empty ones and "c" (which has no '=') are dropped, while "=x" is kept.
  EXPECT_EQ(split_param_pairs("a=1& b=2 &&c&=x"), (std::vector<std::string>{"a=1", "b=2", "=x"}));
  const auto encrypted_text = reader_doc(R"({"url":"https://x.test/a","encrypted":"true"})");
  // The text "true" is not a boolean, so encrypted stays false, and dns defaults to empty.
  EXPECT_EQ(parse_remote_source_ref(&encrypted_text),
            (RemoteSourceRef{.url = "https://x.test/a", .dns = "", .encrypted = false}));
  json::Value wide = json::Value::object();
  // Zero padding makes the key text order match the numbers k00..k24. The sample holds the first
  // 20 keys, so it ends at k19.
  for (int i = 0; i < 25; ++i) wide[fmt::format("k{:02}", i)] = i;
  const auto sample = json_key_sample(wide);
  ASSERT_TRUE(sample.has_value());
  ASSERT_EQ(sample->size(), 20U);
  EXPECT_EQ(sample->back(), "k19");
  EXPECT_FALSE(json_key_sample(reader_doc("[1]")).has_value());
}

TEST(SettingsReaders, HeadForLogCutsOnACharacterBoundaryAndRedacts) {
  // "é" is two bytes; a cut at 2 falls inside it.
  EXPECT_EQ(head_for_log("aébc", 2), "a...<+4b>");
  EXPECT_EQ(head_for_log("short", 10), "short");
  EXPECT_EQ(head_for_log(R"({"key": "s3cret-value", "x": 1})", 200),
            R"({"key": <redacted>, "x": 1})");
  // A credential cut short by the limit is still masked.
  EXPECT_EQ(head_for_log(R"({"key": "s3cret-value"})", 14).find("s3cr"), std::string::npos);
}

TEST(SettingsReaders, FetchableUrlsAreAbsoluteHttpWithAHost) {
  // The scheme match ignores case. An empty host, a relative path, a space, control bytes, CR LF
  // and the two-byte C1 character are all rejected.
  for (const char* good : {"https://a.test", "http://127.0.0.1:80/x?y=1", "HTTPS://A.test/p"}) {
    EXPECT_TRUE(is_fetchable_url(good)) << good;
  }
  for (const char* bad :
       {"", "ftp://a.test/x", "/relative", "https://", "https://a.test/a b", "https://a.test/\x01",
        "https://a.test/\r\n", "a.test", "https://a.test/\xc2\x85"}) {
    EXPECT_FALSE(is_fetchable_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace quelt
