/*
 * Builds canonical texts by walking a JSON value tree. Arrays keep their order, objects are
 * written member by member with debug-quoted keys, and scalars go through the compact writer.
 * node_canonical_map turns each node into one entry from its identity fields and those texts, then
 * sorts the entries so that list order stops mattering.
 */
#include "node/canonical.h"

#include <algorithm>
#include <vector>

#include "node/node_value.h"

namespace quelt::node {
namespace {

void append_canonical(std::string& out, const json::Value& value) {
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const json::Value& item : value) {
      if (!first) out.push_back(',');
      first = false;
      append_canonical(out, item);
    }
    out.push_back(']');
    return;
  }
  if (value.is_object()) {
    // The value tree already keeps its members in byte order of the keys.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      out += json::debug_quote(key);
      out.push_back(':');
      append_canonical(out, member);
    }
    out.push_back('}');
    return;
  }
  // Strings, numbers, booleans and null all go through the compact writer.
  json::append_compact(out, value);
}

}  // namespace

std::string canonical_json_text(const json::Value& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string node_canonical_map(std::span<const StandardNode> nodes) {
  // The separators are control bytes, so commas, colons or spaces inside a name or server cannot
  // move a field boundary.
  static constexpr char kPartSeparator = '\x01';
  static constexpr char kEntrySeparator = '\x02';
  std::vector<std::string> entries;
  entries.reserve(nodes.size());
  for (const StandardNode& node : nodes) {
    std::string entry = node.name;
    entry.push_back(kPartSeparator);
    entry += node.server;
    entry.push_back(kPartSeparator);
    entry += std::to_string(node.port);
    entry.push_back(kPartSeparator);
    entry += canonical_json_text(protocol_to_json_value(node.protocol));
    entry.push_back(kPartSeparator);
    entry += canonical_json_text(tls_to_json_value(node.tls));
    entries.push_back(std::move(entry));
  }
  // Sorting removes the effect of input order. Duplicates are kept, so a list holding a node twice
  // differs from one holding it once.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(kEntrySeparator);
    out += entries[i];
  }
  return out;
}

}  // namespace quelt::node
