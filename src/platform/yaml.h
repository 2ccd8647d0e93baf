#pragma once
// YAML text read into JSON values, and JSON values written as YAML text.
//
// Reading. Plain scalars take the YAML 1.2 core schema:
//   null   "", "~", "null", "Null", "NULL"
//   bool   "true", "True", "TRUE", "false", "False", "FALSE"
//   int    [-+]?[0-9]+ (decimal), 0o[0-7]+ (octal), 0x[0-9a-fA-F]+ (hex)
//   float  [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?,
//          [-+]?(.inf|.Inf|.INF), .nan|.NaN|.NAN
// everything else is a string. Quoted and block scalars are always strings.
// Non-negative integers become unsigned numbers, negative ones signed; a
// decimal integer beyond 64 bits becomes the nearest float (as other YAML
// readers do), an octal or hex one beyond 64 bits stays a string. The core
// tags !!str, !!int, !!float, !!bool and !!null choose the type (text that
// does not fit the tag stays a string); any other tag is looked through and
// its scalar typed as if plain. Input bytes that form no UTF-8 sequence,
// and characters a YAML stream may not hold (control characters other than
// tab, line breaks and NEL; U+FFFE, U+FFFF), become U+FFFD, so every string
// read is valid UTF-8.
// Mapping keys become strings: a scalar key keeps its text as written (the
// key 0x1F is "0x1F", a null key is "null"); a sequence or mapping as a key
// is an error, and so is a key that appears twice. Anchors and aliases are
// resolved (an alias is a copy of its anchored value), and merge keys ("<<"
// with a mapping or a list of mappings) are applied: keys written in the
// mapping win over merged ones, earlier merged mappings over later ones, and
// merged keys take the place of the "<<" entry in document order.
// Hostile input is refused, not followed: nesting deeper than kMaxDepth
// collections (counting what aliases bring in where they stand), or aliases
// that would expand the document past its budget: the larger of
// kMinValueBudget and the input length in values, and the larger of
// kMinByteBudget and the input length in string bytes. Each anchored value
// is held once while reading, so memory stays in proportion to the budget.
//
// Writing. Block style with two-space indent; keys in the value's order (the
// sorted order for json::Value, insertion order for json::OrderedValue);
// empty collections as [] and {}. Numbers and booleans are bare, null is "~",
// floats always carry a "." (1000.0, 1.0e+300) and non-finite ones are .inf,
// -.inf and .nan. A string (value or key) is double-quoted whenever a YAML 1.2 or a YAML 1.1
// reader (mihomo's go-yaml) could take it for something else: "", "true",
// "123", "null", "0x1F", "1e3", "~", "yes", "no", "on", "off", "<<", text
// starting with a digit or an indicator (- ? : , [ ] { } # & * ! | > ' " % @
// `), leading or trailing blanks, ": " or " #" inside, control characters.
// Other strings are plain. Non-ASCII text is written as UTF-8; only control
// characters, the line and paragraph separators, the byte order mark and
// the non-characters U+FFFE and U+FFFF are escaped (inside double quotes).
// Long strings are not folded; a key longer than 1024 characters takes the
// explicit "? key" form, which go-yaml requires.
//
// All functions are pure and thread-safe; none throws.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/yaml_tree.h"

namespace quelt::yaml {

// Most collections nested in one another, when reading and when writing.
inline constexpr std::size_t kMaxDepth = 128;
// Least number of values, and of string bytes, a document may expand to.
inline constexpr std::size_t kMinValueBudget = std::size_t{1} << 20;
inline constexpr std::size_t kMinByteBudget = std::size_t{1} << 26;

struct YamlError {
  enum class Kind {
    Syntax,             // not well-formed YAML, or an alias without its anchor
    TooDeep,            // more than kMaxDepth nested collections
    TooLarge,           // aliases expand past the value budget
    DuplicateKey,       // a mapping holds a key twice
    UnsupportedKey,     // a sequence or mapping used as a mapping key
    BadMerge,           // "<<" holding something other than mappings
    NoDocument,         // read(): the stream holds no document
    MultipleDocuments,  // read(): the stream holds more than one document
    InvalidUtf8,        // write(): a string or key is not valid UTF-8
    Unwritable,         // write(): a binary or discarded value
  };
  Kind kind = Kind::Syntax;
  std::string message;     // without the position
  std::size_t line = 0;    // 1-based; 0 when the error has no position
  std::size_t column = 0;  // 1-based

  // "{message} at line {line} column {column}", or the bare message.
  [[nodiscard]] std::string text() const;
  bool operator==(const YamlError&) const = default;
};

// Reads a stream that holds exactly one document. An empty stream (or one of
// comments only) gives NoDocument; "---" alone is one document, null.
[[nodiscard]] std::expected<json::Value, YamlError> read(std::string_view text);
// The same with mapping keys kept in document order.
[[nodiscard]] std::expected<json::OrderedValue, YamlError> read_ordered(std::string_view text);

// Reads a one-document stream as read_ordered() does, except that the items
// of the sequence held by the root mapping's member `key` are handed to
// `take_item` one at a time, in order, each whole (aliases and merge keys
// resolved) as the root of a yaml::Tree, and are not kept: in the document
// returned that member is an empty sequence. The tree is the reading's own
// and is reused for the next items, so take_item copies what it keeps. A
// sequence written there is handed over as it is read, a few dozen items at
// a time, so a large list is never whole in memory; one that a merge key or an alias
// brings, or one that carries an anchor, is handed over once the document
// is read. When the result is an error, the items handed over so far belong
// to no document and should be dropped. `take_item` may throw only
// std::bad_alloc.
[[nodiscard]] std::expected<json::OrderedValue, YamlError> read_streaming(
    std::string_view text, std::string_view key, const std::function<void(const Node&)>& take_item);

// Reads every document of the stream, in order (none for an empty stream).
[[nodiscard]] std::expected<std::vector<json::Value>, YamlError> read_all(std::string_view text);
[[nodiscard]] std::expected<std::vector<json::OrderedValue>, YamlError> read_all_ordered(
    std::string_view text);

// Writes one document, ending in a line break.
[[nodiscard]] std::expected<std::string, YamlError> write(const json::Value& value);
[[nodiscard]] std::expected<std::string, YamlError> write(const json::OrderedValue& value);

}  // namespace quelt::yaml
