/*
 * Keeps "every node name" in a group as one binary value whose optional subtype holds the index of
 * a name to leave out. put_in_node_names walks a document and, in each array holding such a value,
 * splices the names in at its position. A nested array is filled first, before it is moved into
 * the rebuilt list.
 */
#include "config/node_name_list.h"

#include <utility>

#include "config/generation_state.h"

namespace quelt::config {
namespace {

using Array = json::OrderedValue::array_t;

void append_names(const json::OrderedValue& stand_in, std::span<const std::string> names,
                  Array& out) {
  const auto& bytes = stand_in.get_binary();
  // No index of the table when every name is wanted.
  const std::size_t skipped = bytes.has_subtype() ? bytes.subtype() : names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != skipped) out.emplace_back(names[i]);
  }
}

}  // namespace

json::OrderedValue node_names_stand_in(std::optional<std::size_t> skipped) {
  // No subtype means nothing is skipped; the payload stays empty either way.
  if (!skipped) return json::OrderedValue::binary({});
  return json::OrderedValue::binary({}, *skipped);
}

json::OrderedValue select_group_ending_in_nodes(std::string_view name,
                                                const std::vector<std::string>& head,
                                                std::optional<std::size_t> skipped) {
  json::OrderedValue group = select_group(name, head);
  group["proxies"].push_back(node_names_stand_in(skipped));
  return group;
}

bool holds_node_names_stand_in(const json::OrderedValue& value) {
  if (value.is_binary()) return true;
  if (!value.is_array() && !value.is_object()) return false;
  for (const json::OrderedValue& item : value) {
    if (holds_node_names_stand_in(item)) return true;
  }
  return false;
}

void put_in_node_names(json::OrderedValue& value, std::span<const std::string> names) {
  if (value.is_object()) {
    for (json::OrderedValue& member : value) put_in_node_names(member, names);
    return;
  }
  if (!value.is_array() || !holds_node_names_stand_in(value)) return;
  Array& items = value.get_ref<Array&>();
  Array whole;
  whole.reserve(items.size() + names.size());
  for (json::OrderedValue& item : items) {
    if (item.is_binary()) {
      append_names(item, names, whole);
    } else {
      put_in_node_names(item, names);
      whole.push_back(std::move(item));
    }
  }
  // The rebuilt list replaces the old one, whose moved-from items are dropped.
  items = std::move(whole);
}

}  // namespace quelt::config
