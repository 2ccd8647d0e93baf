/*
 * Gives each node a proxy name that is unique within the configuration. unique_proxy_names fills a
 * set with the reserved names, every label group name and three more generator names. It then
 * walks the nodes in order and adds each name it hands out, so later nodes see that name as taken.
 * A taken name, or one that arrived with the pre-proxy prefix, gets four hex digits from
 * node_name_suffix, followed by a counter when that name is taken too.
 */
#include "rules/proxy_names.h"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

#include "platform/hash.h"
#include "platform/unicode.h"
#include "rules/group_labels.h"

namespace quelt::rules {
namespace {

// Membership is exact, so "DIRECT" and "direct" are both taken while "Direct" stays free.
constexpr std::array<std::string_view, 18> kReserved = {
    "DIRECT",
    "REJECT",
    "REJECT-DROP",
    "PASS",
    "COMPATIBLE",
    "GLOBAL",
    "PROXY",
    "direct",
    "block",
    "proxy",
    "dns-out",
    "CUSTOM-EXIT-NODE",
    "CUSTOM-EXIT-NODE-2",
    "custom-exit",
    "custom-exit-2",
    "PreProxy-Auto",
    "preproxy-in",
    "PASS-RULE",
};

constexpr std::string_view kPreProxyPrefix = "PreProxy-";

std::string server_port(const node::StandardNode& node) {
  return fmt::format("{}:{}", node.server, node.port);
}

}  // namespace

std::span<const std::string_view> reserved_proxy_names() { return kReserved; }

std::string node_name_suffix(const node::StandardNode& node) {
  hash::SipHasher13 hasher;
  hasher.write_str(unicode::to_lowercase(node.server));
  hasher.write_u16(node.port);
  // Only the low 16 bits of the hash are kept, and {:04x} pads them: a result of 0x1f gives
  // "001f".
  return fmt::format("{:04x}", hasher.finish() & 0xFFFFu);
}

std::vector<std::string> unique_proxy_names(std::span<const node::StandardNode> nodes) {
  std::unordered_set<std::string> used;
  for (std::string_view name : kReserved) used.emplace(name);
  // Label group names are taken, so no node can be named "🤖 AI 服务" and shadow that group.
  for (const GroupLabel& row : group_label_table()) used.insert(label_group_name(row.label));
  used.insert("PROXY");
  used.insert("PROXY-UDP");
  used.insert("CUSTOM-EXIT");

  std::vector<std::string> names;
  names.reserve(nodes.size());
  for (const node::StandardNode& node : nodes) {
    std::string base(unicode::trim(node.name));
    if (base.empty()) base = server_port(node);

    // The generator names its own pre-proxy proxies with this prefix, so a
    // node that carries it always gets a suffix.
    const bool pre_proxy = base.starts_with(kPreProxyPrefix);
    if (pre_proxy) {
      std::string_view rest = base;
      while (rest.starts_with(kPreProxyPrefix)) rest.remove_prefix(kPreProxyPrefix.size());
      base = rest.empty() ? server_port(node) : std::string(rest);
    }

    std::string name = base;
    if (pre_proxy || used.contains(base)) {
      const std::string suffix = node_name_suffix(node);
      name = fmt::format("{}-{}", base, suffix);
      // The counter starts at 2 and is appended right after the suffix: "HK-0a3f", then
      // "HK-0a3f2", then "HK-0a3f3".
      for (unsigned n = 2; used.contains(name); ++n) name = fmt::format("{}-{}{}", base, suffix, n);
    }
    used.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<node::StandardNode> assign_unique_proxy_names(
    std::span<const node::StandardNode> nodes) {
  std::vector<std::string> names = unique_proxy_names(nodes);
  std::vector<node::StandardNode> named(nodes.begin(), nodes.end());
  // This relies on unique_proxy_names returning one name per node, in the same order as the nodes.
  for (std::size_t i = 0; i < named.size(); ++i) named[i].name = std::move(names[i]);
  return named;
}

}  // namespace quelt::rules
