#pragma once
// The strict reader: typed records read from JSON text the way serde reads
// them, with serde_json's error texts and positions, because the records we
// exchange (node lists, stores, peers' documents) are written and checked
// against that form.
//
// The pieces:
//  - Source: where typed values come from. TextSource reads JSON text as a
//    stream (no tree is built) and knows the line and column of every byte;
//    ContentSource reads a value buffered earlier (a Content), which is how a
//    record is read whose kind is decided by a tag that may come last.
//  - Typed readers: read_string, read_unsigned<T>, read_optional, ... each
//    either yields the value or the serde-form error ("invalid type: string
//    \"x\", expected u16").
//  - Record<T>: a table of fields (key, member, presence, reader). It reads
//    the object form (members in any order, unknown keys skipped whatever
//    their value, a repeated known key refused before its value is read,
//    missing required fields reported in table order) and the array form
//    (fields by position).
//  - read_tagged: internally tagged unions ({"type":"x", ...}).
//
// Error positions follow serde_json: an error about a scalar value stands at
// the value's last byte; an error about a container found where a scalar was
// wanted stands just before the container; an error raised at the end of a
// record (missing field, invalid length) stands at its closing bracket; a
// duplicate key at the end of the key. Errors from a ContentSource carry no
// position: the enclosing TextSource gives them the position where its own
// object or array ends (after the white space and the "}" or "]" that follow).
//
// Nesting deeper than 127 arrays and objects in text fails with "recursion
// limit exceeded", skipped and buffered values included.
//
// Example:
//   struct Entry { std::string name; std::optional<std::uint16_t> port; };
//   static const json::Record<Entry> kEntry = json::Record<Entry>("struct Entry")
//       .field("name", &Entry::name)    // required: "missing field `name`"
//       .field("port", &Entry::port);   // optional: absent or null is nullopt
//   auto entry = json::read_text(text, [](json::Source& s) { return kEntry.read(s); });
//   // {"port":1} fails with "missing field `name` at line 1 column 10".
//
// Sources are single-threaded cursors; everything else is stateless.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quelt::json {

// A non-owning reference to a callable; the callable must outlive the call.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)
  noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object),
                             std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// ---------------------------------------------------------------------------
// Buffered values

struct ContentMember;

// A JSON value held as it was read: integers keep their sign class, objects
// keep their members in document order, repeated keys included.
struct Content {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Seq, Map };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;                    // String
  std::vector<Content> items;          // Seq
  std::vector<ContentMember> members;  // Map, in document order

  // Defined after ContentMember: a vector of an incomplete type cannot be
  // copied inside the class body (clang rejects it).
  static Content map();
  static Content seq();
  bool operator==(const Content&) const;
};

struct ContentMember {
  std::string key;
  Content value;
  bool operator==(const ContentMember&) const = default;
};

inline Content Content::map() {
  Content c;
  c.kind = Kind::Map;
  return c;
}
inline Content Content::seq() {
  Content c;
  c.kind = Kind::Seq;
  return c;
}

// The buffered value as a value tree (later keys replace earlier ones).
[[nodiscard]] Value to_value(const Content& content);

// ---------------------------------------------------------------------------
// Error texts (all of kind Data and without a position)

// "invalid type: {unexpected}, expected {expected}"
[[nodiscard]] JsonError invalid_type(std::string_view unexpected, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
[[nodiscard]] JsonError invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length {length}, expected {expected}"
[[nodiscard]] JsonError invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] JsonError missing_field(std::string_view field);
[[nodiscard]] JsonError duplicate_field(std::string_view field);
// "unknown variant `v`, expected `a`" / "... expected `a` or `b`" /
// "... expected one of `a`, `b`, `c`" / "..., there are no variants".
[[nodiscard]] JsonError unknown_variant(std::string_view variant,
                                        std::span<const std::string_view> expected);
[[nodiscard]] JsonError custom_error(std::string message);

// How serde describes a value found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe(const Content& content);

// ---------------------------------------------------------------------------
// Sources

// The kind of the next value, as far as its first byte tells.
enum class Next { Null, Bool, Number, String, Seq, Map };

// A scalar just read. `text` stays valid until the next call on its source.
struct Scalar {
  Content::Kind kind = Content::Kind::Null;  // Null, Bool, Unsigned, Signed, Float or String
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;
};

[[nodiscard]] std::string describe(const Scalar& scalar);

class Source;

// The members of an object being read. After next_key() yields a key, the
// caller either stops (returns an error) or takes value() and reads or skips
// that value before asking for the next key.
class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next key, or nullopt after the last member. The view stays valid
  // until the next call on this access or its source.
  [[nodiscard]] virtual std::expected<std::optional<std::string_view>, JsonError> next_key() = 0;
  // The source positioned at the value of the key just returned.
  [[nodiscard]] virtual std::expected<Source*, JsonError> value() = 0;
};

// The elements of an array being read. next() yields the source positioned
// at the next element (which must be read or skipped before the next call),
// or nullptr after the last one (again on every later call).
class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  [[nodiscard]] virtual std::expected<Source*, JsonError> next() = 0;
};

using MapVisit = FunctionRef<std::expected<void, JsonError>(MapAccess&)>;
using SeqVisit = FunctionRef<std::expected<void, JsonError>(SeqAccess&)>;

class Source {
 public:
  virtual ~Source() = default;

  // The kind of the next value, without consuming it.
  [[nodiscard]] virtual std::expected<Next, JsonError> peek() = 0;
  // Consumes the next value, which peek() said is a scalar.
  [[nodiscard]] virtual std::expected<Scalar, JsonError> scalar() = 0;
  // Reads the next value, which peek() said is an object (or array): the
  // visitor pulls the members (elements); the source then checks the end
  // of the container and gives a position to an error that has none.
  // A visitor may stop before the end only by failing.
  [[nodiscard]] virtual std::expected<void, JsonError> map(MapVisit visit) = 0;
  [[nodiscard]] virtual std::expected<void, JsonError> seq(SeqVisit visit) = 0;
  // Consumes the next value, whatever it is.
  [[nodiscard]] virtual std::expected<void, JsonError> skip() = 0;
  [[nodiscard]] virtual std::expected<Content, JsonError> content() = 0;
  [[nodiscard]] virtual std::expected<Value, JsonError> value() = 0;
  // The error, with the current position when it has none yet (a
  // ContentSource has no positions and returns it unchanged).
  [[nodiscard]] virtual JsonError locate(JsonError error) const = 0;
  // Whether a union's tag may name its variant by index (0, 1, ...) as well
  // as by name: buffered values allow it, text does not.
  [[nodiscard]] virtual bool variant_index_allowed() const = 0;
};

// Reads JSON text as a stream, with serde_json's syntax errors.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  // After the last value: only white space may follow, anything else fails
  // with "trailing characters" at that character.
  [[nodiscard]] std::expected<void, JsonError> finish();

  std::expected<Next, JsonError> peek() override;
  std::expected<Scalar, JsonError> scalar() override;
  std::expected<void, JsonError> map(MapVisit visit) override;
  std::expected<void, JsonError> seq(SeqVisit visit) override;
  std::expected<void, JsonError> skip() override;
  std::expected<Content, JsonError> content() override;
  std::expected<Value, JsonError> value() override;
  JsonError locate(JsonError error) const override;
  bool variant_index_allowed() const override { return false; }

 private:
  class Parser;  // the tokenizer, in the .cc

  std::string_view text_;
  std::size_t index_ = 0;      // bytes consumed
  int remaining_depth_ = 128;  // serde_json's recursion budget
  std::string scratch_;        // unescaped strings
};

// Reads a buffered value. The content must outlive the source.
class ContentSource final : public Source {
 public:
  explicit ContentSource(const Content& content) : content_(&content) {}

  std::expected<Next, JsonError> peek() override;
  std::expected<Scalar, JsonError> scalar() override;
  std::expected<void, JsonError> map(MapVisit visit) override;
  std::expected<void, JsonError> seq(SeqVisit visit) override;
  std::expected<void, JsonError> skip() override { return {}; }
  std::expected<Content, JsonError> content() override { return *content_; }
  std::expected<Value, JsonError> value() override { return to_value(*content_); }
  JsonError locate(JsonError error) const override { return error; }
  bool variant_index_allowed() const override { return true; }

 private:
  const Content* content_;
};

// ---------------------------------------------------------------------------
// Typed readers

// Consumes the next value (unless it is a container) and returns the
// invalid-type error for it, positioned; a syntax error found on the way
// wins.
[[nodiscard]] JsonError reject(Source& source, std::string_view expected);

// A JSON string; anything else fails, expected "a string" (or the text given).
[[nodiscard]] std::expected<std::string, JsonError> read_string(
    Source& source, std::string_view expected = "a string");
[[nodiscard]] std::expected<bool, JsonError> read_bool(Source& source);
// An integer from 0 to max; a float is an invalid type, an integer out of
// range (negative included) an invalid value; `expected` names the kind
// ("u16").
[[nodiscard]] std::expected<std::uint64_t, JsonError> read_u64_up_to(Source& source,
                                                                     std::uint64_t max,
                                                                     std::string_view expected);
[[nodiscard]] std::expected<std::int64_t, JsonError> read_i64_within(Source& source,
                                                                     std::int64_t min,
                                                                     std::int64_t max,
                                                                     std::string_view expected);
// Any number, integers converted; expected "f64".
[[nodiscard]] std::expected<double, JsonError> read_f64(Source& source);

template <class T>
requires std::is_unsigned_v<T>
[[nodiscard]] std::expected<T, JsonError> read_unsigned(Source& source);
template <class T>
requires(std::is_signed_v<T>&& std::is_integral_v<T>)
    [[nodiscard]] std::expected<T, JsonError> read_signed(Source& source);

// null gives nullopt; anything else is read with `inner`.
template <class F>
[[nodiscard]] auto read_optional(Source& source, F&& inner)
    -> std::expected<std::optional<typename std::invoke_result_t<F&, Source&>::value_type>,
                     JsonError>;

// A JSON array, each element read with `element`; otherwise expected "a sequence".
template <class F>
[[nodiscard]] auto read_seq(Source& source, F&& element)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, Source&>::value_type>,
                     JsonError>;

// A JSON object, each member value read with `element`; a repeated key keeps
// the later value; otherwise expected "a map".
template <class F>
[[nodiscard]] auto read_map(Source& source, F&& element)
    -> std::expected<std::map<std::string, typename std::invoke_result_t<F&, Source&>::value_type>,
                     JsonError>;

// The name of a union variant: a string equal to one of `names` (otherwise
// the unknown-variant error), or, where the source allows it, a non-negative
// integer below names.size() (otherwise "invalid value: integer `6`,
// expected variant index 0 <= i < 6"). Any other value: expected "variant
// identifier".
[[nodiscard]] std::expected<std::size_t, JsonError> read_variant(
    Source& source, std::span<const std::string_view> names);

// An internally tagged union read ahead of its body.
struct Tagged {
  std::size_t variant = 0;  // index into the names
  // Object form: every member but the tag, in document order (a Map).
  // Array form: the elements after the first, which is the tag (a Seq).
  Content body;
};

// Object form: the member `tag_key` names the variant (read_variant; it may
// stand anywhere; a second one is a duplicate field; none is a missing
// field). Array form: the first element is the tag (an empty array misses
// the field). Anything else: invalid type, expected `expecting`.
[[nodiscard]] std::expected<Tagged, JsonError> read_tagged(Source& source, std::string_view tag_key,
                                                           std::string_view expecting,
                                                           std::span<const std::string_view> names);

// Reader<T>::read(Source&) reads a T; specialised for the standard kinds
// below. Record types provide their own through the `field` overload that
// takes a reader.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static std::expected<std::string, JsonError> read(Source& s) { return read_string(s); }
};
template <>
struct Reader<bool> {
  static std::expected<bool, JsonError> read(Source& s) { return read_bool(s); }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct Reader<T> {
  static std::expected<T, JsonError> read(Source& s) {
    if constexpr (std::is_unsigned_v<T>) {
      return read_unsigned<T>(s);
    } else {
      return read_signed<T>(s);
    }
  }
};
template <>
struct Reader<double> {
  static std::expected<double, JsonError> read(Source& s) { return read_f64(s); }
};
template <>
struct Reader<Value> {
  static std::expected<Value, JsonError> read(Source& s) { return s.value(); }
};
template <>
struct Reader<Content> {
  static std::expected<Content, JsonError> read(Source& s) { return s.content(); }
};
template <class T>
struct Reader<std::optional<T>> {
  static std::expected<std::optional<T>, JsonError> read(Source& s) {
    return read_optional(s, &Reader<T>::read);
  }
};
template <class T>
struct Reader<std::vector<T>> {
  static std::expected<std::vector<T>, JsonError> read(Source& s) {
    return read_seq(s, &Reader<T>::read);
  }
};
template <class T>
struct Reader<std::map<std::string, T>> {
  static std::expected<std::map<std::string, T>, JsonError> read(Source& s) {
    return read_map(s, &Reader<T>::read);
  }
};

// ---------------------------------------------------------------------------
// Records

// What happens when a field's key is absent (object form) or its element is
// missing (array form).
enum class Presence {
  Required,   // object: "missing field `x`"; array: invalid length
  Optional,   // object: the member keeps its default (nullopt); array: invalid length
  Defaulted,  // both forms: the member keeps its default
};

template <class T>
constexpr Presence default_presence() {
  return Presence::Required;
}
template <class T>
requires requires {
  typename T::value_type;
} && std::is_same_v<T, std::optional<typename T::value_type>>
constexpr Presence default_presence() { return Presence::Optional; }

// A record's fields in declaration order. T must be default-constructible;
// its default member values are the defaults of Optional and Defaulted
// fields. Fields whose type is std::optional are Optional unless told
// otherwise, all others Required; null reads as nullopt only where the
// member is a std::optional (or the field's reader says so).
template <class T>
class Record {
 public:
  using FieldReader = std::function<std::expected<void, JsonError>(Source&, T&)>;
  using RestReader = std::function<std::expected<void, JsonError>(Content&& rest, T& record)>;

  // `expecting` names the record in errors: "struct TlsConfig".
  explicit Record(std::string expecting) : expecting_(std::move(expecting)) {}

  template <class F>
  Record& field(std::string_view key, F T::*member, Presence presence = default_presence<F>()) {
    return field(key, member, &Reader<F>::read, presence);
  }

  // With an own reader: any callable Source& -> std::expected<F, JsonError>.
  template <class F, class Fn>
  requires std::is_invocable_v<Fn&, Source&> Record& field(
      std::string_view key, F T::*member, Fn reader, Presence presence = default_presence<F>()) {
    fields_.push_back(
        Field{std::string(key), presence,
              [member, reader](Source& source, T& record) -> std::expected<void, JsonError> {
                auto value = reader(source);
                if (!value) return std::unexpected(std::move(value.error()));
                record.*member = std::move(*value);
                return {};
              },
              std::string()});
    return *this;
  }

  // A second spelling of the field added last: either key fills it, and a
  // member given under both is refused as a duplicate of the first key.
  Record& alias(std::string_view second_key) {
    fields_.back().alias = std::string(second_key);
    return *this;
  }

  // Members that no field claims are buffered in document order, instead of
  // skipped, and handed to `rest` (as a Map) after the last member and the
  // missing-field checks, e.g. to read a union whose members stand in the
  // same object. Such a record has no array form.
  Record& rest(RestReader rest) {
    rest_ = std::move(rest);
    return *this;
  }

  [[nodiscard]] const std::string& expecting() const { return expecting_; }

  // An object or, unless rest() is set, an array; otherwise an invalid type,
  // expected the record's name.
  [[nodiscard]] std::expected<T, JsonError> read(Source& source) const;

 private:
  struct Field {
    std::string key;
    Presence presence;
    FieldReader read;
    std::string alias{};  // empty: none
  };

  [[nodiscard]] std::expected<void, JsonError> read_members(MapAccess& access, T& record) const;
  [[nodiscard]] std::expected<void, JsonError> read_elements(SeqAccess& access, T& record) const;

  std::string expecting_;
  std::vector<Field> fields_;
  RestReader rest_;
};

// Reads a whole document with `reader` (callable Source& -> std::expected),
// then requires that only white space follows.
template <class F>
[[nodiscard]] auto read_text(std::string_view text, F&& reader)
    -> std::invoke_result_t<F&, Source&> {
  TextSource source(text);
  auto result = reader(static_cast<Source&>(source));
  if (!result) return result;
  if (auto end = source.finish(); !end) return std::unexpected(std::move(end.error()));
  return result;
}

// ---------------------------------------------------------------------------
// Template definitions

template <class T>
requires std::is_unsigned_v<T> std::expected<T, JsonError> read_unsigned(Source& source) {
  static constexpr std::string_view kNames[] = {"u8", "u16", "", "u32", "", "", "", "u64"};
  auto v = read_u64_up_to(source, std::numeric_limits<T>::max(), kNames[sizeof(T) - 1]);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<T>(*v);
}

template <class T>
requires(std::is_signed_v<T>&& std::is_integral_v<T>) std::expected<T, JsonError> read_signed(
    Source& source) {
  static constexpr std::string_view kNames[] = {"i8", "i16", "", "i32", "", "", "", "i64"};
  auto v = read_i64_within(source, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           kNames[sizeof(T) - 1]);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<T>(*v);
}

template <class F>
auto read_optional(Source& source, F&& inner)
    -> std::expected<std::optional<typename std::invoke_result_t<F&, Source&>::value_type>,
                     JsonError> {
  using Inner = typename std::invoke_result_t<F&, Source&>::value_type;
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next == Next::Null) {
    auto null = source.scalar();
    if (!null) return std::unexpected(std::move(null.error()));
    return std::optional<Inner>();
  }
  auto value = inner(source);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<Inner>(std::move(*value));
}

template <class F>
auto read_seq(Source& source, F&& element)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, Source&>::value_type>,
                     JsonError> {
  using Element = typename std::invoke_result_t<F&, Source&>::value_type;
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Seq) return std::unexpected(reject(source, "a sequence"));
  std::vector<Element> out;
  auto done = source.seq([&](SeqAccess& access) -> std::expected<void, JsonError> {
    for (;;) {
      auto item = access.next();
      if (!item) return std::unexpected(std::move(item.error()));
      if (*item == nullptr) return {};
      auto value = element(**item);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

template <class F>
auto read_map(Source& source, F&& element)
    -> std::expected<std::map<std::string, typename std::invoke_result_t<F&, Source&>::value_type>,
                     JsonError> {
  using Element = typename std::invoke_result_t<F&, Source&>::value_type;
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next != Next::Map) return std::unexpected(reject(source, "a map"));
  std::map<std::string, Element> out;
  auto done = source.map([&](MapAccess& access) -> std::expected<void, JsonError> {
    for (;;) {
      auto key = access.next_key();
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) return {};
      std::string name(**key);
      auto at = access.value();
      if (!at) return std::unexpected(std::move(at.error()));
      auto value = element(**at);
      if (!value) return std::unexpected(std::move(value.error()));
      out.insert_or_assign(std::move(name), std::move(*value));
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

template <class T>
std::expected<void, JsonError> Record<T>::read_members(MapAccess& access, T& record) const {
  std::vector<bool> seen(fields_.size(), false);
  Content rest = Content::map();
  for (;;) {
    auto key = access.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::size_t index = 0;
    while (index < fields_.size() && fields_[index].key != **key &&
           (fields_[index].alias.empty() || fields_[index].alias != **key)) {
      ++index;
    }
    if (index == fields_.size()) {
      std::string name = rest_ ? std::string(**key) : std::string();
      auto at = access.value();
      if (!at) return std::unexpected(std::move(at.error()));
      if (!rest_) {
        if (auto skipped = (*at)->skip(); !skipped) return skipped;
        continue;
      }
      auto value = (*at)->content();
      if (!value) return std::unexpected(std::move(value.error()));
      rest.members.push_back(ContentMember{std::move(name), std::move(*value)});
      continue;
    }
    // Refused before the second value is looked at.
    if (seen[index]) return std::unexpected(duplicate_field(fields_[index].key));
    seen[index] = true;
    auto at = access.value();
    if (!at) return std::unexpected(std::move(at.error()));
    if (auto ok = fields_[index].read(**at, record); !ok) return ok;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!seen[i] && fields_[i].presence == Presence::Required) {
      return std::unexpected(missing_field(fields_[i].key));
    }
  }
  if (rest_) return rest_(std::move(rest), record);
  return {};
}

template <class T>
std::expected<void, JsonError> Record<T>::read_elements(SeqAccess& access, T& record) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    auto item = access.next();
    if (!item) return std::unexpected(std::move(item.error()));
    if (*item == nullptr) {
      if (fields_[i].presence == Presence::Defaulted) continue;
      const std::size_t n = fields_.size();
      return std::unexpected(invalid_length(
          i, expecting_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
    }
    if (auto ok = fields_[i].read(**item, record); !ok) return ok;
  }
  return {};
}

template <class T>
std::expected<T, JsonError> Record<T>::read(Source& source) const {
  auto next = source.peek();
  if (!next) return std::unexpected(std::move(next.error()));
  T record{};
  if (*next == Next::Map) {
    auto done = source.map([&](MapAccess& access) { return read_members(access, record); });
    if (!done) return std::unexpected(std::move(done.error()));
    return record;
  }
  if (*next == Next::Seq && !rest_) {
    auto done = source.seq([&](SeqAccess& access) { return read_elements(access, record); });
    if (!done) return std::unexpected(std::move(done.error()));
    return record;
  }
  return std::unexpected(reject(source, expecting_));
}

}  // namespace quelt::json
