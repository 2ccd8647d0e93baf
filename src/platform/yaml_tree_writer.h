#pragma once
// Appends values to a yaml::Tree in document order: each collection is
// opened, filled and closed, and a mapping's member carries its key.
// Internal to the YAML bridge: other modules go through platform/yaml.h and
// platform/yaml_tree.h.

#include <cstdint>
#include <limits>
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

  [[nodiscard]] TextRef add_text(std::string_view text) {
    const TextRef ref{narrow(tree_.text_.size()), narrow(text.size())};
    narrow(tree_.text_.size() + text.size());
    tree_.text_.append(text);
    return ref;
  }
  [[nodiscard]] std::string_view text(TextRef ref) const {
    return std::string_view(tree_.text_).substr(ref.offset, ref.length);
  }
  // A scalar: `text` for a string, `bits` for a bool, integer or float.
  std::uint32_t add_scalar(Node::Kind kind, std::uint64_t bits, TextRef text, TextRef key) {
    const std::uint32_t index = narrow(tree_.entries_.size() + 1) - 1;
    tree_.entries_.push_back(Tree::Entry{.kind = kind,
                                         .size = 1,
                                         .key_offset = key.offset,
                                         .key_length = key.length,
                                         .text_offset = text.offset,
                                         .text_length = text.length,
                                         .bits = bits});
    return index;
  }
  // A sequence or mapping, filled by what is added until close(index).
  std::uint32_t open(Node::Kind kind, TextRef key) { return add_scalar(kind, 0, {}, key); }
  void close(std::uint32_t index) { tree_.entries_[index].size = next_index() - index; }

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

 private:
  // Offsets and counts are 32 bits wide: a tree larger than that is refused
  // as memory the reading cannot have.
  static std::uint32_t narrow(std::size_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
    return static_cast<std::uint32_t>(value);
  }

  Tree& tree_;
};

}  // namespace quelt::yaml
