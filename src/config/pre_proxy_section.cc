/*
 * Adds the pre-proxy nodes to the proxy list under names that clash with no existing proxy, fixed
 * policy name or template group. It then points a loopback mixed listener, "preproxy-in", at
 * either the single built node or a url-test group over all of them. It reads
 * state.template_group_names and state.groups, so it must run after the groups are built.
 */
#include "config/pre_proxy_section.h"

#include <fmt/format.h>

#include <unordered_set>
#include <vector>

#include "config/proxy_entry.h"
#include "platform/log.h"

namespace quelt::config {
namespace {

constexpr std::string_view kTarget = "proxy_config::mihomo";

}  // namespace

std::expected<void, std::string> add_pre_proxy(GenerationState& state,
                                               std::span<const node::StandardNode> nodes,
                                               std::uint16_t port) {
  std::unordered_set<std::string> reserved;
  // Collects the name of every proxy object already in the state, skipping entries that are not
  // mappings or lack a text name.
  for (const json::OrderedValue& proxy : state.proxies) {
    if (!proxy.is_object()) continue;
    auto name = proxy.find("name");
    if (name != proxy.end() && name->is_string()) reserved.insert(name->get<std::string>());
  }
  for (std::string_view fixed : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "PASS-RULE",
                                 "COMPATIBLE", "GLOBAL", "PreProxy-Auto"}) {
    reserved.emplace(fixed);
  }
  reserved.insert(state.template_group_names.begin(), state.template_group_names.end());

  std::vector<std::string> built;
  for (const node::StandardNode& node : nodes) {
    // Inserting the name both checks and claims it, so a second pre-proxy node of the same name is
    // also skipped.
    if (!reserved.insert(node.name).second) {
      log::warn(kTarget, fmt::format("[MihomoGenerator] 跳过前置代理节点 {}：名字与已有 proxy 重复",
                                     node.name));
      continue;
    }
    auto entry = node_to_mihomo_proxy(node);
    if (!entry) {
      // Released so that a later node of the same name may still be built.
      reserved.erase(node.name);
      log::warn(kTarget,
                fmt::format("[MihomoGenerator] 跳过前置代理节点 {}: {}", node.name, entry.error()));
      continue;
    }
    state.proxies.push_back(std::move(*entry));
    built.push_back(node.name);
  }

  std::string target;
  // With two or more nodes, the listener targets PreProxy-Auto. The group is appended only when
  // the group list is an array, but the target is set either way.
  if (built.size() >= 2) {
    if (state.groups.is_array()) {
      json::OrderedValue group = json::OrderedValue::object();
      group["name"] = "PreProxy-Auto";
      group["type"] = "url-test";
      group["proxies"] = built;
      group["url"] = kPreProxyCheckUrl;
      group["interval"] = 300;
      group["tolerance"] = 100;
      state.groups.push_back(std::move(group));
    }
    target = "PreProxy-Auto";
  } else if (built.size() == 1) {
    target = built.front();
  } else if (!state.proxies.empty()) {
    log::warn(kTarget, "[MihomoGenerator] 前置代理节点全部构建失败，跳过 preproxy-in");
    return {};
  } else {
    return std::unexpected(std::string("前置代理节点全部构建失败且无订阅节点，拒绝生成无效配置"));
  }

  json::OrderedValue listener = json::OrderedValue::object();
  listener["name"] = "preproxy-in";
  listener["type"] = "mixed";
  listener["listen"] = "127.0.0.1";
  listener["port"] = port;
  listener["proxy"] = target;
  state.listeners.push_back(std::move(listener));
  log::info(kTarget, fmt::format("[MihomoGenerator] 前置代理集成: target={}, preproxy-in port={}",
                                 target, port));
  return {};
}

}  // namespace quelt::config
