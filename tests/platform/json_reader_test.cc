/*
 * Checks the record reader that maps JSON text onto C++ structs through field tables built with
 * Record, for both successful reads and exact serde-style error texts with line and column. Sample
 * and Inner are read through function-local static tables. Shape is an internally tagged union:
 * read_tagged finds the "type" member, returns the variant index and buffers the rest as Content,
 * and a ContentSource then feeds that body to a second Record. The tests cover object and
 * positional array forms, Defaulted presence, aliases, a rest callback for unclaimed members,
 * variant lookup in buffered content and the wording of unknown-variant errors.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelt::json {
namespace {

// A small union read the way tagged records are: {"type":"circle","r":1}.
struct Shape {
  // kind is the index into kShapes of the tag that was read, and size is the body's r, so Shape{1,
  // 2} means "square" with r 2.
  std::size_t kind = 0;
  std::uint32_t size = 0;
  bool operator==(const Shape&) const = default;
};

// The array order sets the variant indices (circle 0, square 1, triangle 2) and the order in which
// an unknown-variant error lists them.
constexpr std::array<std::string_view, 3> kShapes = {"circle", "square", "triangle"};

// Every variant's body is read as this one-field record, whichever tag was given.
struct Radius {
  std::uint32_t r = 0;
};

// The tag is resolved first and the buffered body is read afterwards; an error from either step is
// returned unchanged.
std::expected<Shape, JsonError> read_shape(Source& source) {
  // The description string is the "expected ..." wording used when the value is not an object, as
  // in the `"shape":"circle"` error row.
  auto tagged = read_tagged(source, "type", "internally tagged enum Shape", kShapes);
  if (!tagged) return std::unexpected(tagged.error());
  // Static, so the table is built on the first call and reused on every later call.
  static const Record<Radius> body =
      Record<Radius>("struct variant Shape::Circle").field("r", &Radius::r);
  // Errors raised while reading this buffered body carry the position where the enclosing shape
  // object ends, not where the bad value stands.
  ContentSource inner(tagged->body);
  auto radius = body.read(inner);
  if (!radius) return std::unexpected(radius.error());
  // variant is the matched index, for example 0 for "circle".
  return Shape{tagged->variant, radius->r};
}

struct Inner {
  std::string name;
  std::optional<std::uint16_t> port;
  bool operator==(const Inner&) const = default;
};

// The Record's field order below sets the positions in the array form. level's initializer of 3 is
// what a Defaulted but absent field keeps.
struct Sample {
  std::string id;
  std::uint16_t port = 0;
  std::optional<std::string> group;
  std::vector<std::string> tags;
  std::uint8_t level = 3;
  std::optional<Inner> inner;
  std::optional<Shape> shape;
  bool operator==(const Sample&) const = default;
};

// Built lazily on first use because sample_record's inner reader calls it from inside a lambda.
const Record<Inner>& inner_record() {
  static const Record<Inner> record =
      Record<Inner>("struct Inner").field("name", &Inner::name).field("port", &Inner::port);
  return record;
}

// Seven fields in this order (id, port, group, tags, level, inner, shape) make the array form
// seven elements long, hence the "with 7 elements" length error.
const Record<Sample>& sample_record() {
  static const Record<Sample> record =
      Record<Sample>("struct Sample")
          .field("id", &Sample::id)
          .field("port", &Sample::port)
          .field("group", &Sample::group)
          .field("tags", &Sample::tags, Presence::Defaulted)
          .field("level", &Sample::level, Presence::Defaulted)
          .field("inner", &Sample::inner,
                 [](Source& s) {
                   // read_optional turns a JSON null into nullopt; any other value goes to Inner's
                   // own record.
                   return read_optional(s, [](Source& t) { return inner_record().read(t); });
                 })
          .field(
              "shape", &Sample::shape, [](Source& s) { return read_optional(s, read_shape); },
              Presence::Defaulted);
  return record;
}

// read_text reads the whole text, so anything after the value fails with "trailing characters".
std::expected<Sample, JsonError> read_sample(std::string_view text) {
  return read_text(text, [](Source& s) { return sample_record().read(s); });
}

// Unknown members such as "zzz" are skipped even when repeated or nested, members may come in any
// order, and inside shape the "type" tag may follow the body.
TEST(JsonRecord, ReadsObjectAndArrayForms) {
  auto full = read_sample(
      R"({"zzz":{"deep":[1,{"q":null}]},"port":443,"id":"a","group":null,"tags":["x"],)"
      R"("level":7,"inner":{"name":"n","port":8},"shape":{"r":2,"type":"square"},"zzz":3})");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  // group is nullopt because it was given as null, and Shape{1, 2} is "square" (index 1) with r 2.
  EXPECT_EQ(*full, (Sample{"a", 443, std::nullopt, {"x"}, 7, Inner{"n", 8}, Shape{1, 2}}));

  // Only id and port are given. The optional fields and the Defaulted ones may all be absent
  // without an error.
  auto minimal = read_sample(R"({"id":"a","port":0})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(minimal->level, 3);  // a Defaulted field keeps the record's default
  EXPECT_FALSE(minimal->group.has_value());

  // Fields by position; the last, a Defaulted one, may be left out.
  auto array = read_sample(R"(["a",1,"g",["t"],4,null])");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  // The null in the sixth position sets inner to nullopt, and the omitted seventh element leaves
  // shape empty.
  EXPECT_EQ(*array, (Sample{"a", 1, "g", {"t"}, 4, std::nullopt, std::nullopt}));
}

// Columns point at the last character consumed. In `{"id":"a","id":"a",...}` the second key's
// closing quote is the 14th character, so the duplicate is reported at column 14, while a missing
// field is reported at the object's closing brace (column 10 in `{"port":1}`).
TEST(JsonRecord, ErrorsCarrySerdeTextsAndPositions) {
  struct Row {
    std::string text;
    std::string expected;
  };
  // The object counts as one nesting level, so the 127th '[' opens level 128 and fails at its own
  // column, 5 + 127 = 132.
  const std::string deep = R"({"x":)" + std::string(200, '[');
  const Row rows[] = {
      {R"({"port":1})", "missing field `id` at line 1 column 10"},
      {R"({"id":"a","id":"a","port":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a", "id" :"b"})", "duplicate field `id` at line 1 column 16"},
      {R"({"id":5,"port":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null,"port":1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":true,"port":1})",
       "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"id":"a","port":"443"})",
       "invalid type: string \"443\", expected u16 at line 1 column 22"},
      {R"({"id":"a","port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 22"},
      {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 19"},
      {R"({"id":"a","port":1.5})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 20"},
      {R"({"id":"a","port":443.0})",
       "invalid type: floating point `443.0`, expected u16 at line 1 column 22"},
      {R"({"id":"a","port":[1]})", "invalid type: sequence, expected u16 at line 1 column 17"},
      {R"({"id":"a","port": {}})", "invalid type: map, expected u16 at line 1 column 18"},
      {R"({"id":"a","port":1,"level":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 30"},
      {R"({"id":"a","port":1,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"id":"a","port":1,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 26"},
      {R"({"id":"a","port":1,"inner":{"name":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"id":"a","port":1,"inner":{}})", "missing field `name` at line 1 column 29"},
      {R"({"id":"a","port":1}x)", "trailing characters at line 1 column 20"},
      {R"({"id":"a","port":1)", "EOF while parsing an object at line 1 column 18"},
      {"\"text\"", "invalid type: string \"text\", expected struct Sample at line 1 column 6"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 7 elements at line 1 column 7"},
      {R"(["a",1,null,[],4,null,null,9])", "trailing characters at line 1 column 28"},
      {deep, "recursion limit exceeded at line 1 column 132"},
      // The tag is read where it stands; the body only after the closing brace.
      {R"({"id":"a","port":1,"shape":{"type":"hexagon"}})",
       "unknown variant `hexagon`, expected one of `circle`, `square`, `triangle` "
       "at line 1 column 44"},
      {R"({"id":"a","port":1,"shape":{"type":1}})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 36"},
      {R"({"id":"a","port":1,"shape":{"type":"circle","type":"circle"}})",
       "duplicate field `type` at line 1 column 50"},
      {R"({"id":"a","port":1,"shape":{"r":1}})", "missing field `type` at line 1 column 34"},
      {R"({"id":"a","port":1,"shape":[]})", "missing field `type` at line 1 column 29"},
      {R"({"id":"a","port":1,"shape":"circle"})",
       "invalid type: string \"circle\", expected internally tagged enum Shape "
       "at line 1 column 35"},
      // Errors inside a buffered body take the position where the enclosing
      // object ends.
      {R"({"id":"a","port":1,"shape":{"type":"circle","r":"x"}})",
       "invalid type: string \"x\", expected u32 at line 1 column 53"},
      {R"({"shape":{"type":"circle","r":-1} ,"id":"a","port":1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 34"},
  };
  // SCOPED_TRACE adds the failing input to any assertion message inside the loop.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = read_sample(row.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), row.expected);
  }
}

// A missing field is a data error, characters after the value are a syntax error, and an
// unterminated object is an EOF error.
TEST(JsonRecord, ErrorKindsFollowSerdeJson) {
  EXPECT_EQ(read_sample(R"({"port":1})").error().kind, JsonError::Kind::Data);
  EXPECT_EQ(read_sample(R"({"id":"a","port":1}x)").error().kind, JsonError::Kind::Syntax);
  EXPECT_EQ(read_sample(R"({"id":"a")").error().kind, JsonError::Kind::Eof);
}

// content() buffers a value as a tree, with members for object entries and items for array
// elements. Errors raised from a ContentSource carry no " at line" suffix.
TEST(JsonContent, BufferedValuesReadWithoutPositions) {
  auto content =
      read_text(R"({"k":[1,-2,2.5,"s",null,true]})", [](Source& s) { return s.content(); });
  ASSERT_TRUE(content.has_value());
  ASSERT_EQ(content->members.size(), 1u);
  const Content& items = content->members[0].value;
  ASSERT_EQ(items.items.size(), 6u);
  EXPECT_EQ(items.items[1].kind, Content::Kind::Signed);

  // A tag given by index is allowed in buffered values only.
  const std::array<std::string_view, 2> names = {"tcp", "websocket"};
  ContentSource one(items.items[0]);
  // The unsigned integer 1 selects index 1, the second name.
  EXPECT_EQ(read_variant(one, names), 1u);
  ContentSource negative(items.items[1]);
  // A negative integer is refused as a variant identifier before any range check.
  EXPECT_EQ(read_variant(negative, names).error().text(),
            "invalid type: integer `-2`, expected variant identifier");
  // Built by hand to get an Unsigned value of 6, which lies outside the two names, so the error
  // gives the range 0 <= i < 2.
  Content six;
  six.kind = Content::Kind::Unsigned;
  six.unsigned_value = 6;
  ContentSource out_of_range(six);
  EXPECT_EQ(read_variant(out_of_range, names).error().text(),
            "invalid value: integer `6`, expected variant index 0 <= i < 2");

  // Elements left over after a record's array form.
  Content seq = Content::seq();
  // Two elements given to a one-field record leave one over, which is reported as a length error.
  seq.items = {six, six};
  ContentSource leftover(seq);
  static const Record<Radius> one_field =
      Record<Radius>("struct variant Shape::Circle").field("r", &Radius::r);
  EXPECT_EQ(one_field.read(leftover).error().text(),
            "invalid length 2, expected 1 element in sequence");
}

// The rest callback receives every member that no field claimed, in document order, so "b" comes
// before "a" and "own" is not passed on.
TEST(JsonRecord, RestCollectsUnclaimedMembersAndRefusesArrays) {
  struct Flat {
    std::string own;
    std::vector<std::string> rest;
  };
  const Record<Flat> record = Record<Flat>("struct Flat")
                                  .field("own", &Flat::own, Presence::Defaulted)
                                  .rest([](Content&& rest, Flat& flat) {
                                    // Only the keys are kept; the member values, including the
                                    // nested object under "a", are ignored.
                                    for (auto& m : rest.members) flat.rest.push_back(m.key);
                                    return std::expected<void, JsonError>();
                                  });
  auto flat =
      read_text(R"({"b":1,"own":"o","a":{"x":[]}})", [&](Source& s) { return record.read(s); });
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->own, "o");
  EXPECT_EQ(flat->rest, (std::vector<std::string>{"b", "a"}));
  // A record with a rest handler refuses the array form, and the error is reported at column 0.
  EXPECT_EQ(read_text("[]", [&](Source& s) { return record.read(s); }).error().text(),
            "invalid type: sequence, expected struct Flat at line 1 column 0");
}

// The alias "cipher" fills method. A second occurrence under either name is a duplicate reported
// by the canonical name, at the second key's closing quote: in `{"cipher":"x","method"` that quote
// is character 22.
TEST(JsonRecord, AliasFillsItsFieldAndCountsAsTheFirstKey) {
  struct Cipher {
    std::optional<std::string> method;
  };
  const Record<Cipher> record =
      Record<Cipher>("struct Cipher").field("method", &Cipher::method).alias("cipher");
  auto read = [&](std::string_view text) {
    return read_text(text, [&](Source& s) { return record.read(s); });
  };
  EXPECT_EQ(read(R"({"cipher":"x"})").value().method, "x");
  EXPECT_EQ(read(R"({"method":"y"})").value().method, "y");
  struct Row {
    std::string_view text;
    std::string_view error;
  };
  const Row rows[] = {
      {R"({"cipher":"x","method":"y"})", "duplicate field `method` at line 1 column 22"},
      {R"({"method":"y","cipher":"x"})", "duplicate field `method` at line 1 column 22"},
      {R"({"cipher":"x","cipher":"y"})", "duplicate field `method` at line 1 column 22"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(read(row.text).error().text(), row.error);
  }
}

// The wording depends on how many names there are: one name alone, two joined by "or", three or
// more after "one of", and a separate text for none.
TEST(JsonErrors, UnknownVariantListsOneTwoOrMany) {
  const std::array<std::string_view, 3> three = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("v", std::span(three).first(1)).message,
            "unknown variant `v`, expected `a`");
  EXPECT_EQ(unknown_variant("v", std::span(three).first(2)).message,
            "unknown variant `v`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("v", three).message,
            "unknown variant `v`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("v", {}).message, "unknown variant `v`, there are no variants");
}

}  // namespace
}  // namespace quelt::json
