/*
 * Text helpers for choosing a test engine's nodes: holds_nodes is a parse-free emptiness test,
 * wanted_test_names parses the text to pick the names the reuse check looks up, and
 * choose_standby_nodes ranks three candidate texts using holds_nodes.
 */
#include "core/standby/standby_node_choice.h"

#include "platform/json.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

std::optional<std::string> trimmed_name(const json::Value& node) {
  if (!node.is_object()) return std::nullopt;
  const json::Value* name = json::member(node, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  // Example: {"name":"  HK 1 "} gives "HK 1"; a blank, missing or non-string name gives none.
  const std::string_view trimmed = unicode::trim(name->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool present_with_nodes(const std::optional<std::string>& text) {
  return text && holds_nodes(*text);
}

}  // namespace

bool holds_nodes(std::string_view nodes_json) {
  const std::string_view trimmed = unicode::trim(nodes_json);
  // No parsing: only the exact trimmed text "[]" counts as empty, so "[ ]" or text that is not
  // JSON counts as holding nodes.
  return !trimmed.empty() && trimmed != "[]";
}

std::vector<std::string> wanted_test_names(std::string_view nodes_json) {
  std::vector<std::string> names;
  auto parsed = json::parse(nodes_json);
  if (!parsed) return names;
  if (parsed->is_object()) {
    if (auto name = trimmed_name(*parsed)) names.push_back(std::move(*name));
    return names;
  }
  if (!parsed->is_array()) return names;
  for (const json::Value& node : *parsed) {
    // The limit is checked before each element and only names found count, so [{}, {"name":"a"},
    // 5, {"name":"b"}, {"name":"c"}, {"name":"d"}] gives a, b, c.
    if (names.size() == kReuseCheckNameLimit) break;
    if (auto name = trimmed_name(node)) names.push_back(std::move(*name));
  }
  return names;
}

std::optional<std::string> choose_standby_nodes(const std::optional<std::string>& requested,
                                                const std::optional<std::string>& session_nodes,
                                                const std::optional<std::string>& last_fetched) {
  // Leading white space is skipped for the "[" test; a requested single object falls to the last
  // step, after the session and fetched lists.
  if (present_with_nodes(requested) && unicode::trim_start(*requested).starts_with('[')) {
    return requested;
  }
  if (present_with_nodes(session_nodes)) return session_nodes;
  if (present_with_nodes(last_fetched)) return last_fetched;
  if (present_with_nodes(requested)) return requested;
  return std::nullopt;
}

}  // namespace quelt
