#pragma once
// The working state of one generation: the lists the section builders fill
// in order before the top-level document is assembled. Owned by one call of
// generate_mihomo_config and dropped at its end.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/document_yaml.h"
#include "config/user_rules.h"
#include "node/standard_node.h"
#include "platform/json.h"

namespace quelt::config {

struct GenerationState {
  // The input nodes, and the unique name each enters the document under
  // (same order). The caller's list is read in place: a large list is never
  // copied.
  std::span<const node::StandardNode> nodes;
  std::vector<std::string> node_names;
  // One entry per accepted node, then exit and pre-proxy entries. A node
  // entry is written out as soon as it is built (`node_entries`): here it
  // is a stand-in holding only its "name", which is all later steps read.
  json::OrderedValue proxies = json::OrderedValue::array();
  WrittenItems node_entries{.key = "proxies", .count = 0, .text = {}, .error = {}};
  // Names of the accepted nodes, in node order.
  std::vector<std::string> proxy_names;
  // "PROXY" first, then the exit, label, template and closing groups. A
  // member list that ends with every node holds a stand-in for their names
  // (node_name_list.h), put in as the document is written.
  json::OrderedValue groups = json::OrderedValue::array();
  // "PROXY", or "CUSTOM-EXIT" when a custom exit carries the traffic.
  std::string main_target = "PROXY";
  std::vector<std::string> rules;
  // Where merged remote rules go: after the user part and the IP-echo rules.
  std::size_t rules_at = 0;
  LabelGroupMap label_groups;
  std::vector<std::string> template_group_names;
  json::OrderedValue listeners = json::OrderedValue::array();
};

// A proxy group of type "select" with these members.
inline json::OrderedValue select_group(std::string_view name,
                                       const std::vector<std::string>& members) {
  json::OrderedValue group = json::OrderedValue::object();
  group["name"] = name;
  group["type"] = "select";
  group["proxies"] = members;
  return group;
}

}  // namespace quelt::config
