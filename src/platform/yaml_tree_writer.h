#pragma once
// Appends values to a yaml::Tree in document order: each collection is
// opened, filled and closed, and a mapping's member carries its key.
// Internal to the YAML bridge: other modules go through platform/yaml.h and
// platform/yaml_tree.h.

#include <cstdint>
#include <new>
#include <string_view>

#include "platform/yaml_tree.h"

namespace quelt::yaml {

class TreeWriter {
 public:
  // Where a text sits in the tree's buffer.
  struct TextRef {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  // How far the tree is written, to go back to.
  struct Mark {
    std::uint32_t entries = 0;
    std::size_t text = 0;
  };

  explicit TreeWriter(Tree& tree) : tree_(tree) {}

  [[nodiscard]] TextRef add_text(std::string_view text);
  [[nodiscard]] std::string_view text(TextRef ref) const {
    return std::string_view(tree_.text_).substr(ref.offset, ref.length);
  }
  // A scalar: `text` for a string, `bits` for a bool, integer or float.
  std::uint32_t add_scalar(Node::Kind kind, std::uint64_t bits, TextRef text, TextRef key);
  // A sequence or mapping, filled by what is added until close(index).
  std::uint32_t open(Node::Kind kind, TextRef key);
  void close(std::uint32_t index);

  // Copies a whole value (from this tree or another) as one more value.
  void add_copy(Node value, TextRef key);

  [[nodiscard]] Node node(std::uint32_t index) const { return Node(&tree_, index); }
  [[nodiscard]] std::uint32_t next_index() const {
    return static_cast<std::uint32_t>(tree_.entries_.size());
  }
  // Whether the value at `index` is a member under `key`.
  [[nodiscard]] bool has_key(std::uint32_t index, std::string_view key) const {
    const Tree::Entry& entry = tree_.entries_[index];
    return entry.key_length == key.size() &&
           std::string_view(tree_.text_).substr(entry.key_offset, entry.key_length) == key;
  }
  // The index of the value after the one at `index` and all it holds.
  [[nodiscard]] std::uint32_t after(std::uint32_t index) const {
    return index + tree_.entries_[index].size;
  }
  [[nodiscard]] Mark mark() const { return Mark{next_index(), tree_.text_.size()}; }
  // Drops every value and text added since `mark`.
  void truncate(Mark mark);
  // Drops the values from `index` on, keeping their texts.
  void drop_from(std::uint32_t index) { tree_.entries_.resize(index); }

 private:
  std::uint32_t add_entry(const Tree::Entry& entry);

  Tree& tree_;
};

}  // namespace quelt::yaml
