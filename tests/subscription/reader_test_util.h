#pragma once
// Views of reader output that read well in test tables: a node's protocol,
// TLS settings and extra map as compact JSON text (keys sorted), and
// document values built from YAML or JSON text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "node/node_value.h"
#include "node/protocol.h"
#include "node/standard_node.h"
#include "platform/json.h"
#include "platform/yaml.h"

namespace quelt::subscription::test {

// A value read from YAML text; null (and a test failure) when it does not
// read.
inline json::Value yaml_value(std::string_view text) {
  auto value = yaml::read(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

inline json::Value json_value(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

inline std::string protocol_json(const node::StandardNode& node) {
  return json::dump(node::protocol_to_json_value(node.protocol));
}

inline std::string tls_json(const node::StandardNode& node) {
  return json::dump(node::tls_to_json_value(node.tls));
}

inline std::string extra_json(const node::StandardNode& node) {
  json::Value extra = json::Value::object();
  for (const auto& [key, value] : node.extra) extra[key] = value;
  return json::dump(extra);
}

// "{enabled} {server name or -} {insecure}", e.g. "true h.example false".
inline std::string tls_summary(const node::StandardNode& node) {
  return std::string(node.tls.enabled ? "true" : "false") + " " +
         node.tls.server_name.value_or("-") + " " + (node.tls.insecure ? "true" : "false");
}

// A fresh reader node: a 36-character lower-case hyphenated version-4 id,
// latency unknown, no group, subscription id or rate.
inline void expect_fresh_node_fields(const node::StandardNode& node) {
  ASSERT_EQ(node.id.size(), 36u);
  EXPECT_EQ(node.id[8], '-');
  EXPECT_EQ(node.id[14], '4');
  EXPECT_EQ(node.latency, node::Latency::unknown());
  EXPECT_FALSE(node.group.has_value());
  EXPECT_FALSE(node.subscription_id.has_value());
  EXPECT_FALSE(node.rate.has_value());
}

}  // namespace quelt::subscription::test
