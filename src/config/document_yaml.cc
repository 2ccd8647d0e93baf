#include "config/document_yaml.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::config {
namespace {

using Members = json::OrderedValue::object_t;

const std::string& key_of(const Members::value_type& member) { return member.first; }

// Keys up to this length are always written in the implicit "key:" form,
// even with every byte escaped; longer ones may take the "? key" form, and
// their lists are written whole.
constexpr std::size_t kMaxSplitKey = 128;

// Text collected in pieces of about this size: small enough to reuse what
// the released parts of the tree gave back to the allocator.
constexpr std::size_t kPieceBytes = 4 * 1024;

class PieceList {
 public:
  void append(std::string_view text) {
    if (pieces_.empty() || pieces_.back().size() + text.size() > kPieceBytes) {
      pieces_.emplace_back().reserve(std::max(kPieceBytes, text.size()));
    }
    pieces_.back().append(text);
    total_ += text.size();
  }

  // One string at its exact size; each piece is freed once copied.
  std::string join() {
    std::string out;
    out.reserve(total_);
    for (std::string& piece : pieces_) {
      out += piece;
      std::string().swap(piece);
    }
    return out;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t total_ = 0;
};

// The writer puts a mapping's members one after another, each starting on
// a line of its own, and a sequence's items likewise: {key: [a, b]} is
// written as "key:\n" followed by what {key: [a]} and {key: [b]} give after
// their own "key:\n" line. So a top-level list is written one item at a
// time, each item released as soon as its text is taken.
std::expected<void, yaml::YamlError> write_member(const std::string& key,
                                                  json::OrderedValue&& value, PieceList& out) {
  json::OrderedValue section = json::OrderedValue::object();
  auto& slot = section.get_ref<Members&>();
  if (!value.is_array() || value.empty() || key.size() > kMaxSplitKey) {
    slot.emplace_back(key, std::move(value));
    auto text = yaml::write(section);
    if (!text) return std::unexpected(std::move(text.error()));
    out.append(*text);
    return {};
  }
  auto& items = value.get_ref<json::OrderedValue::array_t&>();
  bool first = true;
  for (json::OrderedValue& item : items) {
    slot.clear();
    slot.emplace_back(key, json::OrderedValue::array());
    slot.front().second.push_back(std::move(item));
    auto text = yaml::write(section);
    if (!text) return std::unexpected(std::move(text.error()));
    std::string_view piece = *text;
    if (!first) piece.remove_prefix(piece.find('\n') + 1);
    first = false;
    out.append(piece);
  }
  return {};
}

}  // namespace

void sort_keys(json::OrderedValue& value) {
  if (value.is_array()) {
    for (json::OrderedValue& item : value) sort_keys(item);
    return;
  }
  if (!value.is_object()) return;
  auto& members = value.get_ref<Members&>();
  if (members.capacity() == members.size() && std::ranges::is_sorted(members, {}, key_of)) {
    for (auto& member : members) sort_keys(member.second);
    return;
  }
  std::vector<Members::value_type*> order;
  order.reserve(members.size());
  for (auto& member : members) order.push_back(&member);
  std::ranges::sort(order, {}, [](const Members::value_type* member) { return key_of(*member); });
  Members sorted;
  sorted.reserve(members.size());
  for (Members::value_type* member : order) {
    sort_keys(member->second);
    sorted.emplace_back(member->first, std::move(member->second));
  }
  members = std::move(sorted);
}

std::expected<std::string, yaml::YamlError> write_document(json::OrderedValue&& doc) {
  sort_keys(doc);
  if (!doc.is_object() || doc.empty()) return yaml::write(doc);
  PieceList out;
  for (auto& [key, value] : doc.get_ref<Members&>()) {
    auto written = write_member(key, std::move(value), out);
    if (!written) return std::unexpected(std::move(written.error()));
    value = nullptr;
  }
  return out.join();
}

}  // namespace quelt::config
