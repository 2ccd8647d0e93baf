/*
 * Checks the dynamic JSON value layer: parse turns text into a Value, and dump and dump_pretty
 * write it back with sorted keys in a serde_json-like layout. Separate tests cover how number
 * kinds are kept apart, non_negative_integer, exact syntax-error texts with their kinds and
 * positions, the nesting limit, insertion-ordered OrderedValue, float_text layout and debug_quote
 * escaping. The outcome helper folds a parse result into one string so that each table row
 * compares a single value.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quelt::json {
namespace {

// Either the compact text of the value or the error's full text.
std::string outcome(std::string_view text) {
  // The "ok:" and "err:" prefixes keep a successful dump from matching an error text.
  auto v = parse(text);
  return v ? "ok:" + dump(*v) : "err:" + v.error().text();
}

// Keys are written sorted (a before b), and a duplicate key keeps its last value. The u64 maximum
// stays an integer while one more becomes a float. -0, exponent forms and underflow all read as
// floats.
TEST(JsonParse, ReadsDocumentsAndSortsKeys) {
  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {R"( {"b":[1,-2,2.5,true,null],"a":{"z":"\u00e9\ud83d\ude00\n","y":{}}} )",
       "ok:{\"a\":{\"y\":{},\"z\":\"é😀\\n\"},\"b\":[1,-2,2.5,true,null]}"},
      {R"({"k":1,"k":2})", R"(ok:{"k":2})"},
      {"18446744073709551615", "ok:18446744073709551615"},
      {"18446744073709551616", "ok:1.8446744073709552e19"},
      {"-9223372036854775808", "ok:-9223372036854775808"},
      {"-0", "ok:-0.0"},
      {"1E2", "ok:100.0"},
      {"1e-400", "ok:0.0"},
      {"\"\\/\\b\\f\\t\\r\"", "ok:\"/\\b\\f\\t\\r\""},
  };
  // Each row is parsed and dumped back to compact text.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(outcome(row.text), row.expected);
  }
}

// Non-negative integers are unsigned, negative ones are signed integers, and anything with a
// fraction, an exponent or a leading minus on zero is a float.
TEST(JsonParse, NumberKindsStayApart) {
  EXPECT_TRUE(parse("5")->is_number_unsigned());
  EXPECT_TRUE(parse("-5")->is_number_integer());
  EXPECT_FALSE(parse("-5")->is_number_unsigned());
  EXPECT_TRUE(parse("5.0")->is_number_float());
  EXPECT_TRUE(parse("-0")->is_number_float());
}

// Both integer kinds are accepted when the value is at least zero. Negatives, floats (even 7.0),
// strings and null give nullopt.
TEST(JsonNonNegativeInteger, AcceptsIntegersOfEitherSignKindOnly) {
  const std::vector<std::pair<Value, std::optional<std::uint64_t>>> rows = {
      {Value(std::uint64_t{18446744073709551615u}), 18446744073709551615u},
      {Value(std::int64_t{7}), 7u},
      {Value(std::int64_t{-1}), std::nullopt},
      {Value(7.0), std::nullopt},
      {Value("7"), std::nullopt},
      {Value(nullptr), std::nullopt},
  };
  for (const auto& [value, expected] : rows) {
    SCOPED_TRACE(dump(value));
    EXPECT_EQ(non_negative_integer(value), expected);
  }
  // The cast selects the pointer overload, which gives nullopt for a null pointer.
  EXPECT_EQ(non_negative_integer(static_cast<const Value*>(nullptr)), std::nullopt);
}

// Positions point at the offending or last read character: empty input is EOF at column 0, a
// trailing comma is reported at the closing bracket, "nul" is EOF at column 3 and "nulx" is a
// syntax error at column 4.
TEST(JsonParse, SyntaxErrorsCarrySerdeTextsAndPositions) {
  struct Row {
    std::string text;
    std::string expected;
    JsonError::Kind kind;
  };
  using K = JsonError::Kind;
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0", K::Eof},
      {"x", "expected value at line 1 column 1", K::Syntax},
      {R"({"a":1}x)", "trailing characters at line 1 column 8", K::Syntax},
      {"[1,]", "trailing comma at line 1 column 4", K::Syntax},
      {R"({"a":1,})", "trailing comma at line 1 column 8", K::Syntax},
      {R"({"a" 1})", "expected `:` at line 1 column 6", K::Syntax},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", K::Syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", K::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", K::Syntax},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6", K::Eof},
      {"[1,2", "EOF while parsing a list at line 1 column 4", K::Eof},
      {R"("abc)", "EOF while parsing a string at line 1 column 4", K::Eof},
      {"nul", "EOF while parsing a value at line 1 column 3", K::Eof},
      {"nulx", "expected ident at line 1 column 4", K::Syntax},
      {"01", "invalid number at line 1 column 2", K::Syntax},
      {"-x", "invalid number at line 1 column 2", K::Syntax},
      {"1.x", "invalid number at line 1 column 3", K::Syntax},
      {"1.", "EOF while parsing a value at line 1 column 2", K::Eof},
      {"1e400", "number out of range at line 1 column 5", K::Syntax},
      {R"("\q")", "invalid escape at line 1 column 3", K::Syntax},
      {R"("\u12x4")", "invalid escape at line 1 column 7", K::Syntax},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8", K::Syntax},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7", K::Syntax},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       K::Syntax},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3", K::Syntax},
      {"[\n  1,\n  x]", "expected value at line 3 column 3", K::Syntax},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = parse(row.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), row.expected);
    EXPECT_EQ(v.error().kind, row.kind);
  }
}

// 127 nested arrays parse, and the 128th '[' fails at its own column, 128.
TEST(JsonParse, AllowsOneHundredTwentySevenLevels) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 128");
  // A hostile depth fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).has_value());
}

TEST(JsonDump, CompactAndPrettyMatchSerdeJson) {
  const auto v = parse(R"({"b":[1,2.0,"x\u001f\"\\é"],"a":null,"c":{},"d":[]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump(*v), R"({"a":null,"b":[1,2.0,"x\u001f\"\\é"],"c":{},"d":[]})");
  EXPECT_EQ(dump_pretty(*v),
            "{\n  \"a\": null,\n  \"b\": [\n    1,\n    2.0,\n    \"x\\u001f\\\"\\\\é\"\n  ],\n"
            "  \"c\": {},\n  \"d\": []\n}");
}

// Unlike Value, OrderedValue writes keys in insertion order, so z comes before a.
TEST(JsonDump, OrderedValueKeepsInsertionOrder) {
  OrderedValue v;
  v["z"] = 1;
  v["a"] = OrderedValue::array({true, 0.5});
  EXPECT_EQ(dump(v), R"({"z":1,"a":[true,0.5]})");
}

// Infinity and NaN are written as null. The invalid byte 0xff is replaced by U+FFFD (EF BF BD), so
// the output parses again.
TEST(JsonDump, NonFiniteFloatsAreNullAndBadUtf8IsReplaced) {
  EXPECT_EQ(dump(Value(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(dump(Value(std::nan(""))), "null");
  const std::string written =
      dump(Value(std::string("a\xff"
                             "b")));
  EXPECT_EQ(written,
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_TRUE(parse(written).has_value());
}

// Integral values keep ".0". 1e15 is still written in full while 1e16 switches to exponent form,
// and 1.25e-5 is written in full while 1e-7 uses an exponent.
TEST(JsonFloatText, ShortestFormLaidOutLikeSerde) {
  struct Row {
    double value;
    const char* text;
  };
  const Row rows[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {1.5, "1.5"},
      {0.25, "0.25"},
      {120.0, "120.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e300, "1e300"},
      {1.25e-5, "0.0000125"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(float_text(row.value), row.text);
  }
}

TEST(JsonDebugQuote, EscapesLikeRustDebug) {
  EXPECT_EQ(debug_quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(debug_quote(std::string("\t\r\n\0", 4)), R"("\t\r\n\0")");
  EXPECT_EQ(debug_quote("\x1f\x7f"
                        "\xC2\x85"),
            R"("\u{1f}\u{7f}\u{85}")");
  EXPECT_EQ(debug_quote("节点 'x'"), "\"节点 'x'\"");
}

}  // namespace
}  // namespace quelt::json
