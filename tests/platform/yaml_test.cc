#include "platform/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quelt::yaml {
namespace {

// The value of key "v" in a one-line document, as compact JSON text (which
// tells 1000 from 1000.0 and "443" from 443), or the error text.
std::string typed(const std::string& scalar) {
  auto doc = read("v: " + scalar + "\n");
  if (!doc) return "error: " + doc.error().text();
  return (*doc)["v"].dump();
}

TEST(YamlRead, PlainScalarsFollowTheCoreSchema) {
  struct Row {
    const char* scalar;
    const char* json;
  };
  const Row rows[] = {
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"true", "true"},
      {"True", "true"},
      {"TRUE", "true"},
      {"false", "false"},
      {"FALSE", "false"},
      {"yes", "\"yes\""},  // a YAML 1.1 bool, a string in 1.2
      {"443", "443"},
      {"-12", "-12"},
      {"+12", "12"},
      {"012", "12"},
      {"0o17", "15"},
      {"0x1F", "31"},
      {"0x1f", "31"},
      {"1.5", "1.5"},
      {"1e3", "1000.0"},
      {"-.5", "-0.5"},
      {"1.", "1.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},  // beyond 64 bits: float
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"0x10000000000000000", "\"0x10000000000000000\""},  // hex beyond 64 bits: string
      {"0b101", "\"0b101\""},
      {"1_000", "\"1_000\""},
      {"0x", "\"0x\""},
      {"1e", "\"1e\""},
      {"1.2.3.4", "\"1.2.3.4\""},
      {"'443'", "\"443\""},
      {"\"true\"", "\"true\""},
      {"''", "\"\""},
      {"|\n  443\n", "\"443\\n\""},
      {"!!str 12", "\"12\""},
      {"!!int \"0x1F\"", "31"},
      {"!!float 3", "3.0"},
      {"!custom 12", "12"},  // other tags are looked through
      {"🇭🇰 香港", "\"🇭🇰 香港\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scalar);
    EXPECT_EQ(typed(row.scalar), row.json);
  }
}

TEST(YamlRead, InfinityAndNan) {
  auto doc = read("a: .inf\nb: -.Inf\nc: +.INF\nd: .NaN\n");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ((*doc)["a"].get<double>(), INFINITY);
  EXPECT_EQ((*doc)["b"].get<double>(), -INFINITY);
  EXPECT_EQ((*doc)["c"].get<double>(), INFINITY);
  EXPECT_TRUE(std::isnan((*doc)["d"].get<double>()));
}

TEST(YamlRead, NumberAndQuotedNumberDiffer) {
  auto doc = read("port: 443\ntext: \"443\"\n");
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["port"].is_number_unsigned());
  EXPECT_TRUE((*doc)["text"].is_string());
  EXPECT_NE((*doc)["port"], (*doc)["text"]);
}

TEST(YamlRead, ZeroIsUnsignedWhateverItsSign) {
  // Written back as 0, so a signed zero would change type on a round trip.
  auto doc = read("[-0, -00, +0, -1]");
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)[0].is_number_unsigned());
  EXPECT_TRUE((*doc)[1].is_number_unsigned());
  EXPECT_TRUE((*doc)[2].is_number_unsigned());
  EXPECT_TRUE((*doc)[3].is_number_integer() && !(*doc)[3].is_number_unsigned());
}

TEST(YamlRead, KeysAreTextAsWritten) {
  auto doc = read("443: a\n0x1F: b\ntrue: c\n~: d\n'q': e\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump(), R"({"0x1F":"b","443":"a","null":"d","q":"e","true":"c"})");
}

TEST(YamlRead, OrderedReadKeepsDocumentOrder) {
  const char* text = "zeta: 1\nalpha:\n  c: 1\n  b: 2\n";
  auto ordered = read_ordered(text);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->dump(), R"({"zeta":1,"alpha":{"c":1,"b":2}})");
  auto sorted = read(text);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->dump(), R"({"alpha":{"b":2,"c":1},"zeta":1})");
}

TEST(YamlRead, AliasesAndMergeKeysAreResolved) {
  const char* text =
      "base: &b {x: 1, y: 2}\n"
      "list: &l [1, 2]\n"
      "copy: *l\n"
      "one:\n"
      "  first: 0\n"
      "  <<: *b\n"
      "  y: 3\n"
      "many:\n"
      "  <<: [{p: 1}, {p: 2, q: 2}]\n"
      "quoted:\n"
      "  '<<': plain key\n";
  auto doc = read_ordered(text);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->dump(),
            R"({"base":{"x":1,"y":2},"list":[1,2],"copy":[1,2],)"
            R"("one":{"first":0,"x":1,"y":3},"many":{"p":1,"q":2},"quoted":{"<<":"plain key"}})");
}

TEST(YamlRead, DocumentCountIsChecked) {
  auto all = read_all("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].dump(), R"({"b":2})");

  struct Row {
    const char* text;
    const char* outcome;
  };
  const Row rows[] = {
      {"a: 1\n---\nb: 2\n", "the stream holds more than one document at line 2 column 1"},
      {"", "the stream holds no document"},
      {"# just a comment\n", "the stream holds no document"},
      {"---\n", "null"},
      {"a: 1\n...\n", R"({"a":1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto doc = read(row.text);
    EXPECT_EQ(doc ? doc->dump() : doc.error().text(), row.outcome);
  }
  EXPECT_EQ(read("a: 1\n---\nb: 2\n").error().kind, YamlError::Kind::MultipleDocuments);
  EXPECT_EQ(read("").error().kind, YamlError::Kind::NoDocument);
}

TEST(YamlRead, MalformedInputGivesAnErrorWithItsPosition) {
  struct Row {
    const char* text;
    YamlError::Kind kind;
    const char* message;
  };
  const Row rows[] = {
      {"a: b: c\n", YamlError::Kind::Syntax, "illegal map value at line 1 column 5"},
      {"key: 'open", YamlError::Kind::Syntax, "illegal EOF in scalar at line 1 column 11"},
      {"a: *nope\n", YamlError::Kind::Syntax,
       "the referenced anchor is not defined at line 1 column 4"},
      {"a: &x [1, *x]\n", YamlError::Kind::Syntax,
       "alias refers to its own unfinished anchor at line 1 column 11"},
      {"a: 1\nb: 2\na: 3\n", YamlError::Kind::DuplicateKey,
       "duplicate key \"a\" at line 3 column 1"},
      {"? [1]\n: 2\n", YamlError::Kind::UnsupportedKey,
       "a sequence or mapping cannot be a mapping key at line 1 column 3"},
      {"m:\n  <<: 3\n", YamlError::Kind::BadMerge,
       "a merge key needs a mapping or a sequence of mappings at line 2 column 3"},
      // Nothing here starts a node: it must end at once, not loop.
      {",", YamlError::Kind::Syntax,
       "unexpected token, no document could be read at line 1 column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto doc = read(row.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, row.kind);
    EXPECT_EQ(doc.error().text(), row.message);
  }
}

TEST(YamlRead, InvalidUtf8BecomesReplacementCharacters) {
  auto doc = read(
      "name: a\xff"
      "b\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["name"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(YamlRead, CharactersAStreamMayNotHoldBecomeReplacementCharacters) {
  // A C0 control, DEL, a C1 control and NUL.
  auto doc = read(std::string("name: a\x01|b\x7f|c\xC2\x80|d") + '\0' + "e\n");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ((*doc)["name"], "a\uFFFD|b\uFFFD|c\uFFFD|d\uFFFDe");
}

// The stream is checked several bytes at a time: a character it may not
// hold is found at any place inside a long run of plain ASCII.
TEST(YamlRead, CharactersAStreamMayNotHoldAreFoundAtEveryOffset) {
  // Long enough for the bad byte to sit in every lane of a 16-byte block.
  const std::string run = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV";
  for (const std::string& bad :
       {std::string("\x01"), std::string("\x1f"), std::string("\x7f"), std::string(1, '\0'),
        std::string("\xC2\x80"), std::string("\xff")}) {
    for (std::size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(::testing::Message()
                   << "byte " << int(static_cast<unsigned char>(bad[0])) << " at " << at);
      auto doc = read("name: " + run.substr(0, at) + bad + run.substr(at) + "\n");
      ASSERT_TRUE(doc) << doc.error().text();
      EXPECT_EQ((*doc)["name"], run.substr(0, at) + "\uFFFD" + run.substr(at));
    }
  }
}

TEST(YamlRead, AnchorsNestedInAnchoredValuesResolve) {
  const char* text =
      "base: &b {x: 1}\n"
      "list: &l [&i [1, 2], *i, {<<: *b, y: 2}]\n"
      "copy: *l\n"
      "inner: *i\n"
      "again: &i text\n"
      "last: *i\n"
      "merged:\n"
      "  <<: [*b, {z: *l}]\n";
  auto doc = read_ordered(text);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->dump(),
            R"({"base":{"x":1},"list":[[1,2],[1,2],{"x":1,"y":2}],)"
            R"("copy":[[1,2],[1,2],{"x":1,"y":2}],"inner":[1,2],"again":"text","last":"text",)"
            R"("merged":{"x":1,"z":[[1,2],[1,2],{"x":1,"y":2}]}})");

  auto unaliased = read_ordered("a: &x [1, &y {k: v}]\nb: &z 2\n");
  ASSERT_TRUE(unaliased) << unaliased.error().text();
  EXPECT_EQ(unaliased->dump(), R"({"a":[1,{"k":"v"}],"b":2})");
}

TEST(YamlRead, HostileNestingAndExpansionAreRefused) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  EXPECT_TRUE(read(nested(kMaxDepth)));

  struct Row {
    std::string name;
    std::string text;
    YamlError::Kind kind;
  };
  std::string laughs = "a: &a [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
  for (int i = 1; i <= 10; ++i) {
    const std::string prev = i == 1 ? "a" : "l" + std::to_string(i - 1);
    laughs += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 7; ++k) laughs += (k ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  std::string block_nesting;
  for (std::size_t i = 0; i < 20'000; ++i) block_nesting += "- ";
  // Each anchored list closes around everything nested in it before two
  // more aliases follow: only the aliases count, and they pass the budget.
  std::string nested_anchors = "- &b [x";
  for (int i = 1; i < 6000; ++i) nested_anchors += ", x";
  nested_anchors += "]\n- ";
  for (int i = 0; i < 100; ++i) nested_anchors += "&l" + std::to_string(i) + " [";
  nested_anchors += "*b";
  for (int i = 0; i < 100; ++i) nested_anchors += ", *b, *b]";
  // An alias brings its nesting to where it stands.
  const std::string deep_alias = "a: &a " + nested(kMaxDepth - 1) + "\nb: [*a]\n";
  const Row rows[] = {
      {"flow one past the limit", nested(kMaxDepth + 1), YamlError::Kind::TooDeep},
      {"flow far past the limit", nested(20'000), YamlError::Kind::TooDeep},
      {"block sequences", block_nesting + "x\n", YamlError::Kind::TooDeep},
      {"alias expansion", laughs, YamlError::Kind::TooLarge},
      {"aliases after nested anchored lists", nested_anchors, YamlError::Kind::TooLarge},
      {"alias nested past the limit", deep_alias, YamlError::Kind::TooDeep},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto doc = read(row.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().kind, row.kind) << doc.error().text();
  }
  EXPECT_EQ(read(nested(kMaxDepth + 1)).error().text(),
            "recursion limit exceeded at line 1 column 129");
}

// The items read_streaming() hands over for key "proxies", as compact JSON
// with sorted members, then the document it returns (sorted too), or the
// error text.
std::string streamed(const std::string& text) {
  std::string out;
  auto doc = read_streaming(text, "proxies",
                            [&out](const Node& item) { out += item.to_json().dump() + " "; });
  return out + "| " + (doc ? json::parse(doc->dump())->dump() : "error: " + doc.error().text());
}

TEST(YamlReadStreaming, HandsOverEachItemOfTheRootListWhole) {
  struct Row {
    const char* text;
    const char* result;
  };
  const Row rows[] = {
      {"a: 1\nproxies:\n  - {n: 1}\n  - x\nb: [2]\n",
       R"({"n":1} "x" | {"a":1,"b":[2],"proxies":[]})"},
      // An alias of an earlier item, and merge keys inside items.
      {"base: &b {t: ss}\nproxies:\n  - &p {<<: *b, n: 1}\n  - *p\n  - {<<: *p, n: 2}\n",
       R"({"n":1,"t":"ss"} {"n":1,"t":"ss"} {"n":2,"t":"ss"} | {"base":{"t":"ss"},"proxies":[]})"},
      // A list an alias or a merge key brings, and an anchored one, come
      // once the document is read; an alias of it keeps every item.
      {"all: &a [1, 2]\nproxies: *a\n", R"(1 2 | {"all":[1,2],"proxies":[]})"},
      {"proxies: &a [1]\nmore: *a\n", R"(1 | {"more":[1],"proxies":[]})"},
      {"<<: {proxies: [1]}\n", R"(1 | {"proxies":[]})"},
      {"proxies: []\n", R"(| {"proxies":[]})"},
      // Only the root mapping's own member is streamed.
      {"x: {proxies: [1]}\n", R"(| {"x":{"proxies":[1]}})"},
      {"- proxies: [1]\n", R"(| [{"proxies":[1]}])"},
      {"proxies: {a: [1]}\n", R"(| {"proxies":{"a":[1]}})"},
      // An error after items were handed over is the error read() gives.
      {"proxies: [1, 2]\nproxies: []\n",
       "1 2 | error: duplicate key \"proxies\" at line 2 column 1"},
      {"proxies: [1, *nope]\n",
       "| error: the referenced anchor is not defined at line 1 column 14"},
      // Anchors, aliases and merge keys deep inside an item, after members
      // already read; an anchor made inside one item serves a later one.
      {"x: &x [1]\nproxies:\n  - {a: 1, b: {c: [1, {d: 2}], e: *x}, f: 3}\n"
       "  - {a: 1, <<: {m: 1, a: 0}, b: 2}\n  - {g: 1, h: &y {c: 1}}\n  - {z: *y}\n",
       R"({"a":1,"b":{"c":[1,{"d":2}],"e":[1]},"f":3} {"a":1,"b":2,"m":1} )"
       R"({"g":1,"h":{"c":1}} {"z":{"c":1}} | {"proxies":[],"x":[1]})"},
      // Tags, null keys and keys without a value inside items.
      {"proxies:\n  - {p: !!str 443, q: !!int \"7\", r: !custom 5, ~: 1, k}\n  - [!!null x]\n",
       R"({"k":null,"null":1,"p":"443","q":7,"r":5} [null] | {"proxies":[]})"},
      {"proxies:\n  - {a: {b: 1, b: 2}}\n", R"(| error: duplicate key "b" at line 2 column 16)"},
      {"proxies:\n  - {? [1] : 2}\n",
       "| error: a sequence or mapping cannot be a mapping key at line 2 column 8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(streamed(row.text), row.result);
    auto whole = read(row.text);
    if (!whole) {
      EXPECT_TRUE(std::string(row.result).ends_with(whole.error().text()));
    }
  }
}

// The items keep every mapping in document order, and the reading agrees
// with read_ordered().
TEST(YamlReadStreaming, OrderedReadKeepsDocumentOrder) {
  struct Row {
    const char* text;
    const char* result;
  };
  const Row rows[] = {
      {"b: 1\nproxies:\n  - {z: 1, a: {y: 2, c: 3}}\n  - x\na: [2]\n",
       R"({"z":1,"a":{"y":2,"c":3}} "x" | {"b":1,"proxies":[],"a":[2]})"},
      {"base: &b {t: ss, k: 0}\nproxies:\n  - {n: 1, <<: *b, k: 2}\n  - *b\n",
       R"({"n":1,"t":"ss","k":2} {"t":"ss","k":0} | {"base":{"t":"ss","k":0},"proxies":[]})"},
      {"proxies: [{b: 1, a: 2, b: 3}]\n", R"(| error: duplicate key "b" at line 1 column 24)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string out;
    auto doc = read_streaming(row.text, "proxies", [&out](const Node& item) {
      out += item.to_ordered_json().dump() + " ";
    });
    out += "| " + (doc ? doc->dump() : "error: " + doc.error().text());
    EXPECT_EQ(out, row.result);
    auto whole = read_ordered(row.text);
    ASSERT_EQ(whole.has_value(), doc.has_value());
    if (!whole) {
      EXPECT_EQ(whole.error(), doc.error());
    }
  }
}

TEST(YamlReadStreaming, ExpansionBudgetCoversWhatIsHandedOver) {
  std::string text = "b: &b [x";
  for (int i = 0; i < 1000; ++i) text += ", x";
  text += "]\nproxies:\n";
  for (int i = 0; i < 2000; ++i) text += "  - *b\n";
  std::size_t items = 0;
  auto doc = read_streaming(text, "proxies", [&items](const Node&) { ++items; });
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().kind, YamlError::Kind::TooLarge);
  EXPECT_LT(items, 2000u);
}

TEST(YamlWrite, StringsThatLookLikeOtherTypesReadBackAsStrings) {
  const std::vector<std::string> strings = {
      "true",       "123",       "null",      "0x1F",       "1e3",  "~",    "",      "a: b",
      "#x",         "yes",       "no",        "on",         "off",  "Y",    "n",     "<<",
      "-",          "- x",       "-1",        "+1",         ".5",   ".inf", "-.Inf", ".nan",
      "0o17",       "1_000",     "1.2.3.4",   "2001-12-14", "*a",   "&a",   "!x",    "%x",
      "@x",         "`x",        "{x",        "[x",         "]",    "}",    ",x",    "?",
      "? x",        ":",         "x:",        "|",          "> x",  "'q",   "\"q",   " lead",
      "trail ",     "a #b",      "tab\there", "two\nlines", "a\\b", "\x01", "---",   "...",
      "🇭🇰 香港 01", "plain text"};
  for (const std::string& s : strings) {
    SCOPED_TRACE(s);
    const json::Value value = {{"value", s}, {s, "as key"}};
    auto text = write(value);
    ASSERT_TRUE(text) << text.error().text();
    auto back = read(*text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << *text;
    EXPECT_EQ(*back, value) << *text;
  }
}

TEST(YamlWrite, QuotesOnlyWhatNeedsIt) {
  struct Row {
    const char* string;
    const char* line;
  };
  const Row rows[] = {
      {"true", "k: \"true\"\n"},
      {"123", "k: \"123\"\n"},
      {"", "k: \"\"\n"},
      {"yes", "k: \"yes\"\n"},
      {"a: b", "k: \"a: b\"\n"},
      {"-x", "k: \"-x\"\n"},
      {"two\nlines", "k: \"two\\nlines\"\n"},
      {"proxy-a", "k: proxy-a\n"},
      {"a:b#c", "k: a:b#c\n"},
      {"🇭🇰 香港 01", "k: 🇭🇰 香港 01\n"},
      {"\"q\" \\ \r", "k: \"\\\"q\\\" \\\\ \\r\"\n"},
      {"\x01\x1f\x7f", "k: \"\\x01\\x1F\\x7F\"\n"},
      // NEL, line and paragraph separators, byte order mark.
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", "k: \"\\x85\\L\\P\\uFEFF\"\n"},
      // Other C1 controls and non-characters cannot stand raw in YAML.
      {"a\xC2\x80"
       "b\xEF\xBF\xBF",
       "k: \"a\\x80b\\uFFFF\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.string);
    EXPECT_EQ(write(json::Value{{"k", row.string}}), row.line);
  }
}

TEST(YamlWrite, BlockStyleInGivenKeyOrder) {
  const json::OrderedValue value = json::OrderedValue::parse(R"({
    "port": 443, "text": "443", "ratio": 1000.0, "tiny": 1e-7, "huge": 1e300,
    "neg": -2, "on": true, "none": null,
    "proxies": [{"name": "节点 1", "type": "ss"}, {"name": "b", "empty": []}],
    "nested": [[1, 2]], "map": {}})");
  EXPECT_EQ(write(value),
            "port: 443\n"
            "text: \"443\"\n"
            "ratio: 1000.0\n"
            "tiny: 1.0e-07\n"
            "huge: 1.0e+300\n"
            "neg: -2\n"
            "\"on\": true\n"
            "none: ~\n"
            "proxies:\n"
            "  - name: 节点 1\n"
            "    type: ss\n"
            "  - name: b\n"
            "    empty: []\n"
            "nested:\n"
            "  -\n"
            "    - 1\n"
            "    - 2\n"
            "map: {}\n");
  auto back = read_ordered(*write(value));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

TEST(YamlWrite, NestedCollectionsLayout) {
  const json::OrderedValue value =
      json::OrderedValue::parse(R"([{"a": [{"b": 1}, []], "c": {}}, [[{"d": null}]], [], {}])");
  EXPECT_EQ(write(value),
            "- a:\n"
            "    - b: 1\n"
            "    - []\n"
            "  c: {}\n"
            "-\n"
            "  -\n"
            "    - d: ~\n"
            "- []\n"
            "- {}\n");
}

// Readers refuse implicit keys longer than 1024 characters.
TEST(YamlWrite, LongKeysTakeTheExplicitForm) {
  const std::string longest(1024, 'k');
  const std::string too_long(1025, 'k');
  EXPECT_EQ(write(json::OrderedValue{{longest, 1}}), longest + ": 1\n");
  EXPECT_EQ(write(json::OrderedValue{{"m", {{too_long, {1, 2}}, {"z", 0}}}}),
            "m:\n  ? " + too_long + "\n  : - 1\n    - 2\n  z: 0\n");
}

TEST(YamlWrite, ReadsBackAsTheSameValue) {
  json::OrderedValue deep = "leaf";
  for (std::size_t i = 0; i < kMaxDepth; ++i) {
    deep = i % 2 ? json::OrderedValue{{"k", deep}, {"n", i}} : json::OrderedValue::array({deep, i});
  }
  const std::string long_key(1100, 'k');
  struct Row {
    const char* name;
    json::OrderedValue value;
  };
  const Row rows[] = {
      {"sequences of mappings",
       json::OrderedValue::parse(
           R"([[{"a": 1, "b": [{"c": [[{"d": "x"}]]}]}], {"e": [[1], [[2, {"f": {}}]]]}])")},
      {"mappings in sequences in mappings",
       json::OrderedValue::parse(
           R"({"proxies": [{"name": "香港 01", "opts": {"path": "/", "headers": {"Host": "h"}}}],
               "groups": [{"proxies": ["a", "b"]}]})")},
      {"empty collections everywhere",
       json::OrderedValue::parse(
           R"({"a": [], "b": {}, "c": [[], {}, [[]], [{}]], "d": {"e": [], "f": {}}})")},
      {"empty root sequence", json::OrderedValue::array()},
      {"empty root mapping", json::OrderedValue::object()},
      {"quoted keys", json::OrderedValue::parse(
                          R"({"": 1, "true": 2, "- x": 3, "a: b": 4, "a\nb": 5, "\u0085": 6,
               "x": {"#": [{"1": {"~": null}}]}})")},
      {"escapes",
       json::OrderedValue::array({"\"", "\\", "\n", "\t", "\r", std::string(1, '\0'), "\x1b\x7f",
                                  "\xC2\x80\xC2\x85\xC2\x9F", "\xE2\x80\xA8\xE2\x80\xA9",
                                  "\xEF\xBB\xBF\xEF\xBF\xBE", "x\n \"y\"\t\\ 香港\n"})},
      {"just one multibyte character", json::OrderedValue::array({"香", "🇭🇰", "é"})},
      {"scalar root", json::OrderedValue("two\nlines")},
      {"long key", json::OrderedValue::array({{{long_key, {{"a", {1}}}}, {"b", 2}}})},
      {"deepest allowed nesting", deep},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = write(row.value);
    ASSERT_TRUE(text) << text.error().text();
    auto back = read_ordered(*text);
    ASSERT_TRUE(back) << back.error().text() << "\n" << *text;
    EXPECT_EQ(*back, row.value) << *text;
  }
}

TEST(YamlWrite, LongStringsStayOnOneLine) {
  const std::string long_text = std::string(150, 'x') + " " + std::string(150, 'y');
  EXPECT_EQ(write(json::Value{{"k", long_text}}), "k: " + long_text + "\n");
}

TEST(YamlWrite, NonFiniteFloats) {
  const json::OrderedValue value = {{"a", INFINITY}, {"b", -INFINITY}, {"c", NAN}};
  EXPECT_EQ(write(value), "a: .inf\nb: -.inf\nc: .nan\n");
}

TEST(YamlWrite, RefusesWhatYamlCannotHold) {
  struct Row {
    const char* name;
    json::Value value;
    YamlError::Kind kind;
  };
  json::Value deep = 1;
  for (std::size_t i = 0; i <= kMaxDepth; ++i) deep = json::Value::array({deep});
  const Row rows[] = {
      {"invalid UTF-8 value", json::Value{{"k", "a\xff"}}, YamlError::Kind::InvalidUtf8},
      {"invalid UTF-8 key", json::Value{{"\xc3", 1}}, YamlError::Kind::InvalidUtf8},
      {"binary", json::Value::binary({1, 2}), YamlError::Kind::Unwritable},
      {"too deep", deep, YamlError::Kind::TooDeep},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = write(row.value);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, row.kind);
  }
}

}  // namespace
}  // namespace quelt::yaml
