#pragma once
// The one walk of the item readers of the app settings sections: the
// records a reader accepts among the elements of an array, in array order.
// For the readers' own source files (it pulls in the JSON library).

#include <optional>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quelt {

// `reader`: (const json::Value&) -> std::optional<Record>. [] when `value`
// is missing or not an array.
template <class Reader>
auto read_settings_items(const json::Value* value, Reader reader) {
  using Record = typename decltype(reader(std::declval<const json::Value&>()))::value_type;
  std::vector<Record> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (auto record = reader(item)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace quelt
