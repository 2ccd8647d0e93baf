#include "core/sources/node_list_merge.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

std::string_view node_string_member(const json::Value& node, std::string_view key) {
  const json::Value* value = json::member(node, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

std::string_view node_name_of(const json::Value& node) { return node_string_member(node, "name"); }

bool name_holds(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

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

bool is_blocked_name(std::string_view name, std::span<const std::string> blocklist) {
  if (blocklist.empty()) return false;
  const std::string lowered = unicode::to_lowercase(name);
  for (const std::string& word : blocklist) {
    if (!word.empty() && name_holds(lowered, word)) return true;
  }
  return false;
}

std::string protocol_type(const json::Value& node) {
  const json::Value* protocol = json::member(node, "protocol");
  if (protocol == nullptr) return {};
  if (protocol->is_string()) return protocol->get<std::string>();
  return std::string(node_string_member(*protocol, "type"));
}

std::string compact_member(const json::Value& node, std::string_view key) {
  const json::Value* value = json::member(node, key);
  return value == nullptr ? std::string() : json::dump(*value);
}

std::string port_text(const json::Value& node) {
  const std::optional<std::uint64_t> port = json::non_negative_integer(json::member(node, "port"));
  return port ? std::to_string(*port) : std::string();
}

// The name of an incoming node that has none: its address, so two unnamed
// nodes of one list still read apart.
std::string fallback_node_name(const json::Value& node) {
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
  hash::SipHasher13 hasher;
  hasher.write_str(node_string_member(node, "subscription_id"));
  hasher.write_str(identity_key);
  return fmt::format("{:04x}", hasher.finish() & 0xFFFF);
}

std::string free_clash_name(std::string_view name, std::string_view tag,
                            const std::unordered_set<std::string>& used) {
  const std::string tagged = fmt::format("{}-{}", name, tag);
  std::string candidate = tagged;
  for (std::uint64_t counter = 2; used.contains(candidate); ++counter) {
    candidate = fmt::format("{}-{}", tagged, counter);
  }
  return candidate;
}

}  // namespace

void set_node_name(json::Value& node, std::string_view name) {
  if (node.is_object()) node["name"] = std::string(name);
}

NodeList filter_info_nodes(NodeList nodes, const NodeFilter& filter) {
  NodeList kept;
  for (json::Value& node : nodes) {
    const std::string name(node_name_of(node));
    if (filter.drop_info_nodes && is_info_node_name(name)) continue;
    if (is_blocked_name(name, filter.blocklist)) continue;
    if (!filter.name_prefix.empty())
      set_node_name(node, fmt::format("{}{}", filter.name_prefix, name));
    if (!filter.subscription_id.empty() && node.is_object()) {
      node["subscription_id"] = std::string(filter.subscription_id);
    }
    kept.push_back(std::move(node));
    if (filter.max_nodes != 0 && kept.size() == filter.max_nodes) break;
  }
  return kept;
}

std::string node_identity_key(const json::Value& node) {
  if (!node.is_object()) return "|:||";
  return fmt::format("{}|{}:{}|{}|{}", protocol_type(node),
                     unicode::to_lowercase(node_string_member(node, "server")), port_text(node),
                     compact_member(node, "protocol"), compact_member(node, "tls"));
}

NodeList merge_node_lists(NodeList base, NodeList incoming, MergeRules rules) {
  std::vector<std::string> incoming_keys;
  incoming_keys.reserve(incoming.size());
  for (const json::Value& node : incoming) incoming_keys.push_back(node_identity_key(node));

  std::unordered_set<std::string> seen_keys;
  if (rules.dedupe) {
    seen_keys.reserve(base.size() + incoming.size());
    if (rules.keep_extra) {
      const std::unordered_set<std::string> incoming_set(incoming_keys.begin(),
                                                         incoming_keys.end());
      std::erase_if(base, [&](const json::Value& node) {
        return incoming_set.contains(node_identity_key(node));
      });
    }
    for (const json::Value& node : base) seen_keys.insert(node_identity_key(node));
  }

  std::unordered_set<std::string> used_names;
  used_names.reserve(base.size() + incoming.size() + kReservedProxyNames.size());
  for (std::string_view reserved : kReservedProxyNames) used_names.emplace(reserved);
  for (const json::Value& node : base) used_names.emplace(node_name_of(node));

  NodeList merged = std::move(base);
  merged.reserve(merged.size() + incoming.size());
  for (std::size_t i = 0; i < incoming.size(); ++i) {
    json::Value& node = incoming[i];
    if (rules.dedupe && !seen_keys.insert(incoming_keys[i]).second) continue;
    std::string name(node_name_of(node));
    if (name.empty()) {
      name = fallback_node_name(node);
      set_node_name(node, name);
    }
    if (used_names.contains(name)) {
      name = free_clash_name(name, name_clash_tag(node, incoming_keys[i]), used_names);
      set_node_name(node, name);
    }
    used_names.insert(std::move(name));
    merged.push_back(std::move(node));
  }
  return merged;
}

std::vector<NodeCountUpdate> count_nodes_by_subscription(const NodeList& nodes,
                                                         std::span<const NodeCountUpdate> ids) {
  std::unordered_map<std::string_view, std::uint32_t> per_id;
  for (const json::Value& node : nodes) {
    const json::Value* id = json::member(node, "subscription_id");
    if (id != nullptr && id->is_string()) ++per_id[id->get_ref<const std::string&>()];
  }
  std::vector<NodeCountUpdate> counts;
  counts.reserve(ids.size());
  for (const NodeCountUpdate& item : ids) {
    const auto found = per_id.find(item.id);
    counts.push_back({.id = item.id, .count = found == per_id.end() ? 0 : found->second});
  }
  return counts;
}

}  // namespace quelt
