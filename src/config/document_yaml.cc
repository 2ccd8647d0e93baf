#include "config/document_yaml.h"

#include <algorithm>
#include <utility>

namespace quelt::config {
namespace {

using Members = json::OrderedValue::object_t;

const std::string& key_of(const Members::value_type& member) { return member.first; }

// Keys up to this length are always written in the implicit "key:" form,
// even with every byte escaped; longer ones may take the "? key" form, and
// their lists are written whole.
constexpr std::size_t kMaxSplitKey = 128;

// Text is gathered in pieces of about this size: small enough to reuse what
// the released parts of the tree gave back to the allocator.
constexpr std::size_t kPieceBytes = 1024;

bool splits(std::string_view key, const json::OrderedValue& value) {
  return value.is_array() && !value.empty() && key.size() <= kMaxSplitKey;
}

// The writer puts a sequence's items one after another, each starting on a
// line of its own: {key: [a, b]} is written as "key:\n" followed by what
// {key: [a]} and {key: [b]} give after their own "key:\n" line. So a list
// is written one item at a time, each item released as soon as its text is
// taken.
std::expected<void, yaml::YamlError> write_item(std::string_view key, json::OrderedValue&& item,
                                                bool with_key_line, YamlText& out) {
  json::OrderedValue section = json::OrderedValue::object();
  section.get_ref<Members&>().emplace_back(std::string(key), json::OrderedValue::array());
  section.get_ref<Members&>().front().second.push_back(std::move(item));
  auto text = yaml::write(section);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view piece = *text;
  if (!with_key_line) piece.remove_prefix(piece.find('\n') + 1);
  out.append(piece);
  return {};
}

std::expected<void, yaml::YamlError> write_member(const std::string& key,
                                                  json::OrderedValue&& value, WrittenItems* written,
                                                  YamlText& out) {
  const bool ahead =
      written != nullptr && written->count > 0 && key == written->key && value.is_array();
  if (!ahead && !splits(key, value)) {
    json::OrderedValue section = json::OrderedValue::object();
    section.get_ref<Members&>().emplace_back(key, std::move(value));
    auto text = yaml::write(section);
    if (!text) return std::unexpected(std::move(text.error()));
    out.append(*text);
    return {};
  }
  auto& items = value.get_ref<json::OrderedValue::array_t&>();
  std::size_t first = 0;
  if (ahead) {
    if (written->error) return std::unexpected(std::move(*written->error));
    out.append(std::move(written->text));
    first = std::min(written->count, items.size());
  }
  for (std::size_t i = first; i < items.size(); ++i) {
    auto added = write_item(key, std::move(items[i]), !ahead && i == 0, out);
    if (!added) return added;
    items[i] = nullptr;
  }
  return {};
}

}  // namespace

void YamlText::append(std::string_view text) {
  if (pieces_.empty() || pieces_.back().size() + text.size() > kPieceBytes) {
    pieces_.emplace_back().reserve(std::max(kPieceBytes, text.size()));
  }
  pieces_.back().append(text);
  size_ += text.size();
}

void YamlText::append(YamlText&& other) {
  for (std::string& piece : other.pieces_) pieces_.push_back(std::move(piece));
  size_ += other.size_;
  other.pieces_.clear();
  other.size_ = 0;
}

std::string YamlText::join() {
  std::string out;
  out.reserve(size_);
  for (std::string& piece : pieces_) {
    out += piece;
    std::string().swap(piece);
  }
  pieces_.clear();
  size_ = 0;
  return out;
}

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

void write_list_item(json::OrderedValue&& item, WrittenItems& written) {
  const bool first = written.count++ == 0;
  if (written.error) return;
  sort_keys(item);
  auto added = write_item(written.key, std::move(item), first, written.text);
  if (!added) written.error = std::move(added.error());
}

std::expected<std::string, yaml::YamlError> write_document(json::OrderedValue&& doc,
                                                           WrittenItems* written) {
  sort_keys(doc);
  if (!doc.is_object() || doc.empty()) return yaml::write(doc);
  YamlText out;
  for (auto& [key, value] : doc.get_ref<Members&>()) {
    auto added = write_member(key, std::move(value), written, out);
    if (!added) return std::unexpected(std::move(added.error()));
    value = nullptr;
  }
  return out.join();
}

}  // namespace quelt::config
