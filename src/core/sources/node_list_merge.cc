/*
 * Filters and merges node lists held as JSON values. filter_info_nodes drops account-information
 * pseudo nodes and blocklisted names, prefixes names, tags nodes with a subscription id and caps
 * the count. merge_node_lists appends incoming nodes to a base list and can drop duplicates by an
 * identity key built from the protocol type, server, port, protocol and tls. It renames any
 * incoming node whose name clashes with a base name, an earlier incoming name or an
 * engine-reserved name. count_nodes_by_subscription tallies the merged nodes per subscription_id.
 */
#include "core/sources/node_list_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/hash.h"
#include "platform/unicode.h"

namespace quelt {

namespace {

// Names the engine gives its own outbounds and groups: an appended node
// never takes one.
constexpr std::array<std::string_view, 11> kReservedProxyNames = {
    "DIRECT", "REJECT", "REJECT-DROP", "PASS",  "COMPATIBLE", "GLOBAL",
    "PROXY",  "direct", "block",       "proxy", "dns-out"};

// Words in the names of pseudo nodes that providers add to carry account
// information; the two link schemes are looked for in the lower-cased name.
constexpr std::array<std::string_view, 2> kInfoLinkSchemes = {"http://", "https://"};
constexpr std::array<std::string_view, 11> kInfoKeywords = {
    "剩余流量", "距离下次重置", "套餐到期", "过期时间", "官网",   "邮箱",
    "客服",     "订阅到期",     "重置",     "expire",   "traffic"};

// Gives an empty view for a missing or non-string member; the view points into the node, so it is
// valid only while the node lives unchanged.
std::string_view node_string_member(const json::Value& node, std::string_view key) {
  const json::Value* value = json::member(node, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

std::string_view node_name_of(const json::Value& node) { return node_string_member(node, "name"); }

bool name_holds(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Link schemes are searched only in the lowered name, keywords in both forms, so ASCII keywords
// match in any case. Example: "Traffic: 10 GB" lowers to "traffic: 10 gb" and is treated as an
// info node.
bool is_info_node_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string lowered = unicode::to_lowercase(name);
  for (std::string_view scheme : kInfoLinkSchemes) {
    if (name_holds(lowered, scheme)) return true;
  }
  for (std::string_view keyword : kInfoKeywords) {
    if (name_holds(name, keyword) || name_holds(lowered, keyword)) return true;
  }
  return false;
}

// The name is lowered and the words are used as given, so matching ignores case only for
// lower-case words; empty words are skipped because they would match every name.
bool is_blocked_name(std::string_view name, std::span<const std::string> blocklist) {
  if (blocklist.empty()) return false;
  const std::string lowered = unicode::to_lowercase(name);
  for (const std::string& word : blocklist) {
    if (!word.empty() && name_holds(lowered, word)) return true;
  }
  return false;
}

std::string_view protocol_type(const json::Value& node) {
  const json::Value* protocol = json::member(node, "protocol");
  if (protocol == nullptr) return {};
  // protocol may be a plain string, or an object whose type member is read.
  if (protocol->is_string()) return protocol->get_ref<const std::string&>();
  return node_string_member(*protocol, "type");
}

void append_lowercase(std::string& out, std::string_view text) {
  // Pure ASCII text is lowered byte by byte and skips the Unicode path, which covers the usual
  // host name.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : text) out += ascii::to_lower(c);
  } else {
    out += unicode::to_lowercase(text);
  }
}

void append_compact_member(std::string& out, const json::Value& node, std::string_view key) {
  if (const json::Value* value = json::member(node, key)) json::append_compact(out, *value);
}

// The key is laid out as type|server:port|protocol|tls, with the server lowered and protocol and
// tls as compact JSON. Example: protocol "vmess", server "A.example", port 443 and no tls give
// vmess|a.example:443|"vmess"|. A missing port leaves nothing after the colon.
void append_identity_key(std::string& key, const json::Value& node) {
  key += protocol_type(node);
  key += '|';
  append_lowercase(key, node_string_member(node, "server"));
  key += ':';
  if (auto port = json::non_negative_integer(json::member(node, "port"))) {
    key += std::to_string(*port);
  }
  key += '|';
  append_compact_member(key, node, "protocol");
  key += '|';
  append_compact_member(key, node, "tls");
}

// A copy of `text` that lives as long as `arena`.
std::string_view kept_in(std::pmr::monotonic_buffer_resource& arena, std::string_view text) {
  // Empty text gives an empty view without touching the arena.
  if (text.empty()) return {};
  char* copy = static_cast<char*>(arena.allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

// The name of an incoming node that has none: its address, so two unnamed
// nodes of one list still read apart.
std::string fallback_node_name(const json::Value& node) {
  // A missing or non-string server reads as "node" and a missing port as 0, so a node with neither
  // is named "node:0".
  const json::Value* server = json::member(node, "server");
  const std::string_view host = server != nullptr && server->is_string()
                                    ? std::string_view(server->get_ref<const std::string&>())
                                    : std::string_view("node");
  const std::optional<std::uint64_t> port = json::non_negative_integer(json::member(node, "port"));
  return fmt::format("{}:{}", host, port.value_or(0));
}

// Depends only on the node's source and identity, so a clashing node keeps
// its name from one merge to the next whatever its position.
std::string name_clash_tag(const json::Value& node, std::string_view identity_key) {
  // The subscription_id and the identity key are hashed, and the low 16 bits are kept as four hex
  // digits.
  hash::SipHasher13 hasher;
  hasher.write_str(node_string_member(node, "subscription_id"));
  hasher.write_str(identity_key);
  return fmt::format("{:04x}", hasher.finish() & 0xFFFF);
}

std::string free_clash_name(std::string_view name, std::string_view tag,
                            const std::pmr::unordered_set<std::string_view>& used) {
  const std::string tagged = fmt::format("{}-{}", name, tag);
  std::string candidate = tagged;
  // Example: "HK" with tag "0a1f" tries "HK-0a1f", then "HK-0a1f-2", "HK-0a1f-3" and so on until a
  // name is free.
  for (std::uint64_t counter = 2; used.contains(candidate); ++counter) {
    candidate = fmt::format("{}-{}", tagged, counter);
  }
  return candidate;
}

}  // namespace

void set_node_name(json::Value& node, std::string_view name) {
  // A value that is not an object is left unchanged.
  if (node.is_object()) node["name"] = std::string(name);
}

NodeList filter_info_nodes(NodeList nodes, const NodeFilter& filter) {
  NodeList kept;
  for (json::Value& node : nodes) {
    const std::string name(node_name_of(node));
    // Dropped nodes do not count toward max_nodes, and both checks use the name before the prefix
    // is added.
    if (filter.drop_info_nodes && is_info_node_name(name)) continue;
    if (is_blocked_name(name, filter.blocklist)) continue;
    if (!filter.name_prefix.empty())
      set_node_name(node, fmt::format("{}{}", filter.name_prefix, name));
    if (!filter.subscription_id.empty() && node.is_object()) {
      node["subscription_id"] = std::string(filter.subscription_id);
    }
    kept.push_back(std::move(node));
    // A max_nodes of 0 means no cap.
    if (filter.max_nodes != 0 && kept.size() == filter.max_nodes) break;
  }
  return kept;
}

std::string node_identity_key(const json::Value& node) {
  std::string key;
  append_identity_key(key, node);
  return key;
}

// With dedupe, a base node is kept over an incoming node with the same identity, unless keep_extra
// is set, in which case the incoming node wins.
NodeList merge_node_lists(NodeList base, NodeList incoming, MergeRules rules) {
  // Keys, names and sets live in one arena that goes away with the call:
  // a merge of many nodes is otherwise mostly small allocations.
  std::pmr::monotonic_buffer_resource arena;
  std::string scratch;
  auto identity_keys = [&](const NodeList& nodes) {
    std::pmr::vector<std::string_view> keys(&arena);
    keys.reserve(nodes.size());
    for (const json::Value& node : nodes) {
      scratch.clear();
      append_identity_key(scratch, node);
      keys.push_back(kept_in(arena, scratch));
    }
    return keys;
  };
  // Incoming keys are computed even without dedupe, because the clash tag uses them.
  const std::pmr::vector<std::string_view> incoming_keys = identity_keys(incoming);

  std::pmr::unordered_set<std::string_view> seen_keys(&arena);
  if (rules.dedupe) {
    std::pmr::vector<std::string_view> base_keys = identity_keys(base);
    if (rules.keep_extra) {
      // Base nodes that share a key with any incoming node are removed in place; base and
      // base_keys are compacted together so their indices stay aligned.
      const std::pmr::unordered_set<std::string_view> given_way(
          incoming_keys.begin(), incoming_keys.end(), incoming_keys.size(), {}, {}, &arena);
      std::size_t kept = 0;
      for (std::size_t i = 0; i < base.size(); ++i) {
        if (given_way.contains(base_keys[i])) continue;
        base[kept] = std::move(base[i]);
        base_keys[kept] = base_keys[i];
        ++kept;
      }
      base.resize(kept);
      base_keys.resize(kept);
    }
    seen_keys.reserve(base.size() + incoming.size());
    // Base nodes are not deduplicated among themselves; only incoming nodes are checked against
    // this set.
    seen_keys.insert(base_keys.begin(), base_keys.end());
  }

  // Views of the names inside the nodes, whose strings stay where they are
  // when the nodes move between vectors, or of names kept in the arena.
  std::pmr::unordered_set<std::string_view> used_names(&arena);
  used_names.reserve(base.size() + incoming.size() + kReservedProxyNames.size());
  // Reserved names count as taken, so an incoming node named PROXY is renamed, while a base node
  // with that name is kept as it is.
  used_names.insert(kReservedProxyNames.begin(), kReservedProxyNames.end());
  for (const json::Value& node : base) used_names.insert(node_name_of(node));

  NodeList merged = std::move(base);
  merged.reserve(merged.size() + incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    json::Value& node = incoming[i];
    // The insert also catches duplicates within the incoming list: the second node with a key is
    // skipped.
    if (rules.dedupe && !seen_keys.insert(incoming_keys[i]).second) continue;
    const std::string_view given_name = node_name_of(node);
    std::string name(given_name);
    if (name.empty()) name = fallback_node_name(node);
    // Only incoming nodes are ever renamed; base names are never changed.
    if (used_names.contains(name)) {
      name = free_clash_name(name, name_clash_tag(node, incoming_keys[i]), used_names);
    }
    if (node.is_object()) {
      if (name != given_name) set_node_name(node, name);
      used_names.insert(node_name_of(node));
    } else {
      // A non-object node cannot hold the name, so the chosen name is copied into the arena, and
      // later clashes with it are still detected.
      used_names.insert(kept_in(arena, name));
    }
    merged.push_back(std::move(node));
  }
  return merged;
}

std::vector<NodeCountUpdate> count_nodes_by_subscription(const NodeList& nodes,
                                                         std::span<const NodeCountUpdate> ids) {
  std::unordered_map<std::string_view, std::uint32_t> per_id;
  for (const json::Value& node : nodes) {
    const json::Value* id = json::member(node, "subscription_id");
    // Nodes without a string subscription_id are not counted.
    if (id != nullptr && id->is_string()) ++per_id[id->get_ref<const std::string&>()];
  }
  std::vector<NodeCountUpdate> counts;
  counts.reserve(ids.size());
  // One result per entry of ids, in that order; an id with no nodes gets 0, a repeated id is
  // reported each time, and the count passed in with each entry is ignored.
  for (const NodeCountUpdate& item : ids) {
    const auto found = per_id.find(item.id);
    counts.push_back({.id = item.id, .count = found == per_id.end() ? 0 : found->second});
  }
  return counts;
}

}  // namespace quelt
