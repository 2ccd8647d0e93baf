/*
 * Reads the settings store's cached node list into JSON values, and picks each node's display
 * name, falling back to "unknown" when the name is missing or not a text.
 */
#include "cli/cached_nodes.h"

#include "platform/json_reader.h"

namespace quelt::cli {

std::expected<std::vector<json::Value>, std::string> parse_cached_nodes(
    std::string_view nodes_json) {
  auto nodes = json::read_text(nodes_json, &json::Reader<std::vector<json::Value>>::read);
  if (!nodes) return std::unexpected(nodes.error().text());
  return std::move(*nodes);
}

std::string node_display_name(const json::Value& node) {
  const json::Value* name = json::member(node, "name");
  return name != nullptr && name->is_string() ? name->get<std::string>()
                                              : std::string(kUnknownNodeName);
}

}  // namespace quelt::cli
