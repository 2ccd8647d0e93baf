#pragma once
// A compact read-only tree of values read from YAML, and views of its
// values. yaml::read_streaming() hands each item of a long list over as one
// of these: the tree lives in two buffers the reading reuses from item to
// item, so an item costs no allocation of its own, and a reader looks its
// values up in place instead of walking a JSON value built for it.
//
// Values are typed as platform/yaml.h describes (core schema, tags looked
// through, merge keys applied, aliases copied in); mapping members keep
// document order. A Node borrows from its Tree and stays valid until the
// tree changes or goes away.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quelt::yaml {

class Tree;
class TreeWriter;

// One value of a Tree, or an absent value (what member() gives for a key
// the mapping does not hold). Cheap to copy.
class Node {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Sequence, Mapping };

  Node() = default;

  [[nodiscard]] bool present() const { return tree_ != nullptr; }
  explicit operator bool() const { return present(); }

  // Null for an absent value.
  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool is(Kind kind) const { return present() && this->kind() == kind; }
  [[nodiscard]] bool is_string() const { return is(Kind::String); }
  [[nodiscard]] bool is_mapping() const { return is(Kind::Mapping); }
  [[nodiscard]] bool is_sequence() const { return is(Kind::Sequence); }

  // The scalar of the kind named; false, 0 or empty for any other kind.
  [[nodiscard]] bool boolean() const;
  [[nodiscard]] std::uint64_t unsigned_value() const;
  [[nodiscard]] std::int64_t signed_value() const;
  [[nodiscard]] double float_value() const;
  [[nodiscard]] std::string_view text() const;

  // The key of a mapping's member; empty for any other value.
  [[nodiscard]] std::string_view key() const;
  // The member `key` of a mapping, searched in document order; absent when
  // there is none or this is not a mapping.
  [[nodiscard]] Node member(std::string_view key) const;

  // A sequence's elements or a mapping's members, in document order; none
  // for a scalar or an absent value.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Node;

    Iterator() = default;
    Node operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class Node;
    Iterator(const Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
    const Tree* tree_ = nullptr;
    std::uint32_t index_ = 0;
  };
  [[nodiscard]] Iterator begin() const;
  [[nodiscard]] Iterator end() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool empty() const { return size() == 0; }

  // The value as JSON (a mapping's members sorted, or kept in order); null
  // for an absent value.
  [[nodiscard]] json::Value to_json() const;
  [[nodiscard]] json::OrderedValue to_ordered_json() const;

 private:
  friend class Tree;
  friend class TreeWriter;
  Node(const Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}

  const Tree* tree_ = nullptr;  // borrowed; null when absent
  std::uint32_t index_ = 0;
};

class Tree {
 public:
  Tree() = default;

  // A tree holding a copy of `value`, for readers handed JSON rather than
  // YAML text.
  [[nodiscard]] static Tree from_json(const json::Value& value);
  [[nodiscard]] static Tree from_json(const json::OrderedValue& value);

  // The first value written; absent while the tree is empty.
  [[nodiscard]] Node root() const;

 private:
  friend class Node;
  friend class TreeWriter;

  // The values in document order, each followed by its elements or
  // members; `size` covers the value and everything inside it, so the
  // next sibling sits `size` entries on.
  struct Entry {
    Node::Kind kind = Node::Kind::Null;
    std::uint32_t size = 1;
    std::uint32_t key_offset = 0;  // a member's key, in text_
    std::uint32_t key_length = 0;
    std::uint32_t text_offset = 0;  // a string's text, in text_
    std::uint32_t text_length = 0;
    std::uint64_t bits = 0;  // a bool, integer or float (its bit pattern)
  };
  std::vector<Entry> entries_;
  std::string text_;  // keys and string values, back to back
};

// ---- Inline accessors: a reader calls these for every member it looks at.

inline Node::Kind Node::kind() const {
  return present() ? tree_->entries_[index_].kind : Kind::Null;
}

inline bool Node::boolean() const { return is(Kind::Bool) && tree_->entries_[index_].bits != 0; }

inline std::uint64_t Node::unsigned_value() const {
  return is(Kind::Unsigned) ? tree_->entries_[index_].bits : 0;
}

inline std::int64_t Node::signed_value() const {
  return is(Kind::Signed) ? static_cast<std::int64_t>(tree_->entries_[index_].bits) : 0;
}

inline double Node::float_value() const {
  return is(Kind::Float) ? std::bit_cast<double>(tree_->entries_[index_].bits) : 0;
}

inline std::string_view Node::text() const {
  if (!is(Kind::String)) return {};
  const Tree::Entry& entry = tree_->entries_[index_];
  return std::string_view(tree_->text_.data() + entry.text_offset, entry.text_length);
}

inline std::string_view Node::key() const {
  if (!present()) return {};
  const Tree::Entry& entry = tree_->entries_[index_];
  return std::string_view(tree_->text_.data() + entry.key_offset, entry.key_length);
}

inline Node Node::Iterator::operator*() const { return Node(tree_, index_); }

inline Node::Iterator& Node::Iterator::operator++() {
  index_ += tree_->entries_[index_].size;
  return *this;
}

inline Node::Iterator Node::begin() const {
  if (!is(Kind::Sequence) && !is(Kind::Mapping)) return Iterator();
  return Iterator(tree_, index_ + 1);
}

inline Node::Iterator Node::end() const {
  if (!is(Kind::Sequence) && !is(Kind::Mapping)) return Iterator();
  return Iterator(tree_, index_ + tree_->entries_[index_].size);
}

}  // namespace quelt::yaml
