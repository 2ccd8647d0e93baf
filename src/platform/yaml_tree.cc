/*
 * Serves read-only views over a Tree, where values are stored as flat entries in document order
 * and each entry's size spans its whole subtree. Lookups and iteration move between siblings by
 * adding that size. Conversion runs both ways: tree_json_of rebuilds a JSON value by recursing
 * over nodes, while write_json streams a JSON value into a TreeWriter. Each collection is opened,
 * its elements are appended, and then it is closed, which records its size. truncate rolls both
 * buffers back to an earlier mark.
 */
#include "platform/yaml_tree.h"

#include <bit>
#include <limits>
#include <new>
#include <type_traits>

#include "platform/yaml_tree_writer.h"

namespace quelt::yaml {

// ---- Node ---------------------------------------------------------------------

Node Node::member(std::string_view key) const {
  if (!is(Kind::Mapping)) return Node();
  const auto& entries = tree_->entries_;
  const std::string_view text = tree_->text_;
  // end is one past the mapping's last descendant. For {a: {x: 1}, b: 2} the entries are 0
  // (mapping, size 4), 1 a (size 2), 2 x, and 3 b, so i visits 1, then 3, then stops at 4.
  const std::uint32_t end = index_ + entries[index_].size;
  // Most lookups of an entry's keys miss, and keys of one length mostly
  // differ in their first byte, so that byte is checked before the rest.
  for (std::uint32_t i = index_ + 1; i < end; i += entries[i].size) {
    const Tree::Entry& entry = entries[i];
    if (entry.key_length != key.size()) continue;
    // An empty key has no first byte; key_length equal to zero already settles the match, and
    // text[key_offset] would otherwise be read past the text.
    if (!key.empty() && text[entry.key_offset] != key.front()) continue;
    if (text.substr(entry.key_offset, entry.key_length) == key) return Node(tree_, i);
  }
  return Node();
}

std::size_t Node::size() const {
  std::size_t count = 0;
  // Counting walks every member, so size(), and empty() through it, cost time linear in the
  // members; for a scalar or absent node begin equals end and the count is 0.
  for (auto it = begin(); it != end(); ++it) ++count;
  return count;
}

namespace {

// The nesting is that of a value read (at most the reader's depth cap) or
// of a JSON value handed to Tree::from_json, so the recursion is bounded
// by what the caller already holds.
template <class J>
J tree_json_of(const Node& node) {
  switch (node.kind()) {
    case Node::Kind::Null:
      return J(nullptr);
    case Node::Kind::Bool:
      return J(node.boolean());
    case Node::Kind::Unsigned:
      return J(node.unsigned_value());
    case Node::Kind::Signed:
      return J(node.signed_value());
    case Node::Kind::Float:
      return J(node.float_value());
    case Node::Kind::String:
      return J(std::string(node.text()));
    case Node::Kind::Sequence: {
      J array = J::array();
      auto& items = array.template get_ref<typename J::array_t&>();
      for (const Node item : node) items.push_back(tree_json_of<J>(item));
      return array;
    }
    case Node::Kind::Mapping: {
      J object = J::object();
      // Should two members share a key, the later member's value replaces the earlier one in the
      // JSON object.
      for (const Node member : node) object[std::string(member.key())] = tree_json_of<J>(member);
      return object;
    }
  }
  return J(nullptr);
}

template <class J>
void write_json(TreeWriter& writer, const J& value, TreeWriter::TextRef key) {
  switch (value.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
    case J::value_t::binary:
      // Unlike the YAML writer, which refuses them, discarded and binary values are stored here as
      // Null.
      writer.add_scalar(Node::Kind::Null, 0, {}, key);
      return;
    case J::value_t::boolean:
      writer.add_scalar(Node::Kind::Bool, value.template get<bool>() ? 1 : 0, {}, key);
      return;
    case J::value_t::number_unsigned:
      writer.add_scalar(Node::Kind::Unsigned, value.template get<std::uint64_t>(), {}, key);
      return;
    case J::value_t::number_integer:
      writer.add_scalar(Node::Kind::Signed,
                        static_cast<std::uint64_t>(value.template get<std::int64_t>()), {}, key);
      return;
    case J::value_t::number_float:
      writer.add_scalar(Node::Kind::Float,
                        std::bit_cast<std::uint64_t>(value.template get<double>()), {}, key);
      return;
    case J::value_t::string:
      writer.add_scalar(Node::Kind::String, 0,
                        writer.add_text(value.template get_ref<const std::string&>()), key);
      return;
    case J::value_t::array: {
      // The children are appended right after the open entry, and close(index) then sets its size
      // to cover them.
      const std::uint32_t index = writer.open(Node::Kind::Sequence, key);
      for (const J& item : value) write_json(writer, item, {});
      writer.close(index);
      return;
    }
    case J::value_t::object: {
      const std::uint32_t index = writer.open(Node::Kind::Mapping, key);
      for (const auto& [name, member] : value.items()) {
        // The key's text is added before the member's own entry, which stores the key's offset and
        // length.
        write_json(writer, member, writer.add_text(name));
      }
      writer.close(index);
      return;
    }
  }
}

template <class J>
Tree tree_of(const J& value) {
  Tree tree;
  TreeWriter writer(tree);
  write_json(writer, value, {});
  return tree;
}

}  // namespace

json::Value Node::to_json() const { return tree_json_of<json::Value>(*this); }
json::OrderedValue Node::to_ordered_json() const { return tree_json_of<json::OrderedValue>(*this); }

// ---- Tree ---------------------------------------------------------------------

Tree Tree::from_json(const json::Value& value) { return tree_of(value); }
Tree Tree::from_json(const json::OrderedValue& value) { return tree_of(value); }

// The first entry written is the root, so an empty tree has no root.
Node Tree::root() const { return entries_.empty() ? Node() : Node(this, 0); }

// ---- TreeWriter ---------------------------------------------------------------

void TreeWriter::truncate(Mark mark) {
  // Nodes whose index is at or beyond the mark point past the end after this.
  tree_.entries_.resize(mark.entries);
  tree_.text_.resize(mark.text);
}

}  // namespace quelt::yaml
