/*
 * Tests the text helpers behind the share-link readers: percent decoding in two plus-sign modes,
 * query splitting and first-present lookup, lenient Base64 decoding, and strict decimal and
 * leading-digit number parsing. Most cases are tables of input and expected output run under
 * SCOPED_TRACE, so a failing row names its input.
 */
#include "subscription/reader_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "node_expect.h"

namespace quelt::subscription {
namespace {

using testing::b64;
using testing::b64url;

TEST(PercentDecodeText, DecodesFormDataOrReturnsTheInputWhenNotUtf8) {
  struct Row {
    std::string input;
    std::string output;
  };
  // By default '+' becomes a space. A broken escape such as "%4", a trailing "%" or "%zz" stays as
  // literal text, while later valid escapes still decode, so "%zz%41" gives "%zzA". When the
  // decoded bytes are not UTF-8, the whole input comes back unchanged.
  const std::vector<Row> rows = {
      {"a+b%20c", "a b c"},
      {"%E9%A6%99%E6%B8%AF%2001", "香港 01"},
      {"%e9%a6%99", "香"},
      {"x%FFy", "x%FFy"},  // the decoded byte is not UTF-8: input unchanged
      {"50%", "50%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"", ""},
      {"%23tag%2Fx", "#tag/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(percent_decode_text(row.input), row.output);
  }
}

TEST(PercentDecodeText, KeepsPlusSignsOfUserInfo) {
  // In Literal mode a raw '+' survives, but "%2B" still decodes to '+'; the UTF-8 fallback applies
  // in this mode too.
  EXPECT_EQ(percent_decode_text("a+b%2B%2Fc%20", PlusSign::Literal), "a+b+/c ");
  EXPECT_EQ(percent_decode_text("a+b%FF", PlusSign::Literal), "a+b%FF");
}

TEST(ParseQueryPairs, KeepsRawValuesAndTheLastOfARepeatedKey) {
  // Traced: "a=1&a=2" leaves a as "2". The bare "b" has no '=' and is dropped. "c=" keeps an empty
  // value, and "=v" gives an empty key. "d=x=y" splits only at the first '='. "%20+" stays
  // undecoded, and the empty pieces from "&&" are skipped.
  const QueryMap query = parse_query_pairs("a=1&a=2&b&c=&=v&d=x=y&e=%20+&&");
  const QueryMap expected = {{"a", "2"}, {"c", ""}, {"", "v"}, {"d", "x=y"}, {"e", "%20+"}};
  EXPECT_EQ(query, expected);
  EXPECT_TRUE(parse_query_pairs("").empty());
}

TEST(QueryFirst, FirstPresentKeyDecidesEvenWhenEmpty) {
  // The first key in the list that is present decides, so an empty "sni" beats a filled "peer".
  // Only a missing key moves the lookup on to the next name.
  const QueryMap query = {{"peer", "p.example"}, {"sni", ""}};
  EXPECT_EQ(query_first(query, {"sni", "peer"}), "");
  EXPECT_EQ(query_first(query, {"host", "peer"}), "p.example");
  EXPECT_EQ(query_first(query, {"host"}), std::nullopt);
}

TEST(DecodeBase64Lenient, AcceptsWrappedUrlSafeAndUnpaddedText) {
  const std::string text = "ss://YWVzLTI1Ni1nY206cGFzcw@h.example:8388#a?b>c~";
  struct Row {
    std::string input;
    std::optional<std::string> output;
  };
  // The insert at offset 20 comes before the one at 10, so the later insert does not shift the
  // first; the decoder must skip the CR LF, space and tab.
  std::string wrapped = b64(text);
  wrapped.insert(20, "\r\n");
  wrapped.insert(10, " \t");
  // "YWI" is unpadded text that still decodes. Input that decodes to bytes which are not UTF-8 is
  // refused like text that is not Base64 at all.
  const std::vector<Row> rows = {
      {b64(text), text},
      {wrapped, text},
      {b64url(text), text},  // "-" and "_" mapped, padding added
      {b64("ab"), "ab"},
      {"YWI", "ab"},
      {"", ""},
      {"QR==", std::nullopt},           // non-zero trailing bits
      {"YW=I", std::nullopt},           // misplaced padding
      {b64("\xff\xfe"), std::nullopt},  // not UTF-8
      {"<html>", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(decode_base64_lenient(row.input), row.output);
  }
}

TEST(QueryB64Value, AbsentWhenMissingEmptyUndecodableOrDecodedEmpty) {
  // "blank" is a single space, which decodes to nothing and so counts as absent, like the empty
  // and undecodable values.
  const QueryMap query = {{"remarks", b64("香港")}, {"empty", ""}, {"bad", "%%%"}, {"blank", " "}};
  EXPECT_EQ(query_b64_value(query, "remarks"), "香港");
  EXPECT_EQ(query_b64_value(query, "missing"), std::nullopt);
  EXPECT_EQ(query_b64_value(query, "empty"), std::nullopt);
  EXPECT_EQ(query_b64_value(query, "bad"), std::nullopt);
  EXPECT_EQ(query_b64_value(query, "blank"), std::nullopt);
}

TEST(LeadingDigitsU32, ReadsDigitsAtTheStartOnly) {
  // Reading stops at the first non-digit, so "1.5 Gbps" gives 1. A leading space or plus means no
  // digits at the start, and a value past 32 bits is refused.
  EXPECT_EQ(leading_digits_u32("100 Mbps"), 100u);
  EXPECT_EQ(leading_digits_u32("1.5 Gbps"), 1u);
  EXPECT_EQ(leading_digits_u32("4294967295"), 4294967295u);
  EXPECT_EQ(leading_digits_u32("4294967296"), std::nullopt);
  EXPECT_EQ(leading_digits_u32(" 100"), std::nullopt);
  EXPECT_EQ(leading_digits_u32("+100"), std::nullopt);
  EXPECT_EQ(leading_digits_u32("Mbps"), std::nullopt);
}

TEST(ParseDecimal, AcceptsOneLeadingPlusAndNothingElse) {
  // Any number of leading zeros is allowed; a single leading plus is the only sign, and no
  // whitespace or trailing text is accepted.
  EXPECT_EQ(parse_decimal_u16("+443"), 443);
  EXPECT_EQ(parse_decimal_u16("0"), 0);
  EXPECT_EQ(parse_decimal_u16("65535"), 65535);
  EXPECT_EQ(parse_decimal_u16("000000000000065535"), 65535);
  for (std::string_view bad : {"65536", "-1", "", "+", " 1", "1 ", "++1", "1a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_decimal_u16(bad), std::nullopt);
  }
  EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_u32("4294967296"), std::nullopt);
}

}  // namespace
}  // namespace quelt::subscription
