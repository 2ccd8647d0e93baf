#pragma once
// The generator's finished document as YAML text: every mapping's keys in
// ascending byte order, written with the platform's YAML writer.
//
// A configuration for ten thousand nodes is a tree of tens of megabytes;
// these functions never hold a second copy of it, and the writer releases
// each part of the tree once its text is written. The largest list can be
// written even earlier, item by item, and left in the tree as stand-ins
// (WrittenItems).
//
// Pure functions; thread-safe.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/yaml.h"

namespace quelt::config {

// YAML text gathered in small pieces: a large text never needs room for
// itself twice while it grows, and its pieces fit where released parts of
// the tree were.
class YamlText {
 public:
  void append(std::string_view text);
  [[nodiscard]] std::size_t size() const { return size_; }
  // Appends the text to `out`, each piece freed once copied; leaves this
  // empty.
  void move_into(std::string& out);

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

// Items of a top-level list written ahead of the rest of the document. The
// list under `key` starts with `count` stand-ins (any values, never
// written); their text, "key:" line included, is `text`, or the error the
// first failing one gave.
struct WrittenItems {
  std::string key;
  std::size_t count = 0;
  YamlText text;
  std::optional<yaml::YamlError> error;
};

// Reorders every mapping of `value` (at any depth) by key, moving its
// values; each mapping is left at its exact size.
void sort_keys(json::OrderedValue& value);

// Writes `item`, its keys sorted, as the next item of the top-level list
// under `written.key` and counts it. After the first failure items are
// only counted.
void write_list_item(json::OrderedValue&& item, WrittenItems& written);

// The text yaml::write gives for the document with its keys sorted (the
// same bytes, or the same error), consuming the document. With `written`,
// the stand-ins at the head of that list are replaced by their text. Node
// name stand-ins (node_name_list.h) are written as the names of
// `node_names` they stand for.
[[nodiscard]] std::expected<std::string, yaml::YamlError> write_document(
    json::OrderedValue&& doc, WrittenItems* written = nullptr,
    std::span<const std::string> node_names = {});

}  // namespace quelt::config
