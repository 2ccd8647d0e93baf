#include "config/document_yaml.h"

#include <algorithm>
#include <utility>

#include "config/node_name_list.h"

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

// The document is written twice: once to count its bytes, then into a
// string of exactly that size, each part of the tree released as soon as
// its text is in. So the whole text is held once, and never beside a copy
// in pieces.
enum class Pass { Count, Fill };

class Output {
 public:
  explicit Output(std::string* text) : text_(text) {}
  Pass pass() const { return text_ == nullptr ? Pass::Count : Pass::Fill; }
  void append(std::string_view piece) {
    size_ += piece.size();
    if (text_ != nullptr) text_->append(piece);
  }
  void append(YamlText& written) {
    size_ += written.size();
    if (text_ != nullptr) written.move_into(*text_);
  }
  std::size_t size() const { return size_; }

 private:
  std::string* text_;
  std::size_t size_ = 0;
};

// The text of {key: value}, the value lent to it and handed back.
std::expected<std::string, yaml::YamlError> section_text(std::string_view key,
                                                         json::OrderedValue& value) {
  json::OrderedValue section = json::OrderedValue::object();
  auto& slot = section.get_ref<Members&>();
  slot.emplace_back(std::string(key), std::move(value));
  auto text = yaml::write(section);
  value = std::move(slot.front().second);
  return text;
}

// The writer puts a sequence's items one after another, each starting on a
// line of its own: {key: [a, b]} is written as "key:\n" followed by what
// {key: [a]} and {key: [b]} give after their own "key:\n" line. So a list
// is written one item at a time, each item released as soon as its text is
// taken.
std::expected<std::string, yaml::YamlError> item_text(std::string_view key,
                                                      json::OrderedValue& item,
                                                      bool with_key_line) {
  json::OrderedValue list = json::OrderedValue::array();
  list.push_back(std::move(item));
  auto text = section_text(key, list);
  item = std::move(list.front());
  if (text && !with_key_line) text->erase(0, text->find('\n') + 1);
  return text;
}

// What the writer is given besides the tree.
struct Extras {
  WrittenItems* written;
  std::span<const std::string> node_names;
};

std::expected<void, yaml::YamlError> write_member(const std::string& key, json::OrderedValue& value,
                                                  const Extras& extras, Output& out) {
  const bool fill = out.pass() == Pass::Fill;
  WrittenItems* written = extras.written;
  const bool ahead =
      written != nullptr && written->count > 0 && key == written->key && value.is_array();
  if (!ahead && !splits(key, value)) {
    put_in_node_names(value, extras.node_names);
    auto text = section_text(key, value);
    if (!text) return std::unexpected(std::move(text.error()));
    out.append(*text);
    if (fill) value = nullptr;
    return {};
  }
  auto& items = value.get_ref<json::OrderedValue::array_t&>();
  std::size_t first = 0;
  if (ahead) {
    if (written->error) return std::unexpected(*written->error);
    out.append(written->text);
    first = std::min(written->count, items.size());
  }
  for (std::size_t i = first; i < items.size(); ++i) {
    // Names are put into a copy, one item at a time, so that a list of
    // groups never holds more than one group's names.
    json::OrderedValue whole;
    json::OrderedValue* item = &items[i];
    if (holds_node_names_stand_in(*item)) {
      whole = *item;
      put_in_node_names(whole, extras.node_names);
      item = &whole;
    }
    auto text = item_text(key, *item, !ahead && i == first);
    if (!text) return std::unexpected(std::move(text.error()));
    out.append(*text);
    if (fill) items[i] = nullptr;
  }
  if (fill) value = nullptr;
  return {};
}

std::expected<void, yaml::YamlError> write_members(Members& members, const Extras& extras,
                                                   Output& out) {
  for (auto& [key, value] : members) {
    auto added = write_member(key, value, extras, out);
    if (!added) return added;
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

void YamlText::move_into(std::string& out) {
  for (std::string& piece : pieces_) {
    out += piece;
    std::string().swap(piece);
  }
  pieces_.clear();
  size_ = 0;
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
  auto text = item_text(written.key, item, first);
  if (!text) {
    written.error = std::move(text.error());
    return;
  }
  written.text.append(*text);
}

std::expected<std::string, yaml::YamlError> write_document(
    json::OrderedValue&& doc, WrittenItems* written, std::span<const std::string> node_names) {
  sort_keys(doc);
  if (!doc.is_object() || doc.empty()) {
    put_in_node_names(doc, node_names);
    return yaml::write(doc);
  }
  auto& members = doc.get_ref<Members&>();
  const Extras extras{.written = written, .node_names = node_names};
  Output count(nullptr);
  auto counted = write_members(members, extras, count);
  if (!counted) return std::unexpected(std::move(counted.error()));
  std::string text;
  text.reserve(count.size());
  Output fill(&text);
  auto filled = write_members(members, extras, fill);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return text;
}

}  // namespace quelt::config
