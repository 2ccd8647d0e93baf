/*
 * Reads JSON header pairs into HTTP headers, keeping the order and dropping any inner array that
 * is not exactly a name and a value.
 */
#include "core/fetch/header_pairs_json.h"

#include <string>

#include "platform/json_reader.h"

namespace quelt {

std::vector<http::HttpHeader> header_pairs_from_json(std::string_view text) {
  auto arrays =
      json::read_text(text, &json::Reader<std::vector<std::vector<std::string>>>::read);
  // Any parse failure gives no headers at all, not a partial list.
  if (!arrays) return {};
  std::vector<http::HttpHeader> pairs;
  for (std::vector<std::string>& inner : *arrays) {
    if (inner.size() == 2) pairs.push_back({std::move(inner[0]), std::move(inner[1])});
  }
  return pairs;
}

}  // namespace quelt
