/*
 * Checks parse_node_list_or_single, which reads either a JSON array of nodes or one node object.
 * Also checks parse_nodes_for_call_site, which turns a parse failure into
 * internal_serialize_failed and logs the call site with .array or .single appended. Leading
 * whitespace is skipped before the shape is judged.
 */
#include "core/lifecycle/node_json_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/started_core.h"
#include "log/telemetry.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

// Serialises a single node object on its own, so the single-node shape is fed.
std::string single_node(std::string name) {
  std::string out;
  core_testing::ss_node(std::move(name)).serialize(out);
  return out;
}

std::vector<std::string> names(const std::vector<node::StandardNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& node : nodes) out.push_back(node.name);
  return out;
}

TEST(ParseNodeListOrSingle, ReadsAListOrOneNode) {
  const struct {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {core_testing::node_list_json({core_testing::ss_node("a"), core_testing::ss_node("b")}),
       {"a", "b"}},
      {" \n\t" + core_testing::node_list_json({core_testing::ss_node("a")}), {"a"}},
      {single_node("one"), {"one"}},
      {"[]", {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    auto nodes = parse_node_list_or_single(row.text);
    ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
    EXPECT_EQ(names(*nodes), row.names);
  }
}

// Only text starting with [ is judged an array; empty, blank or truncated object text falls under
// .single.
TEST(ParseNodesForCallSite, ReportsTheFailureUnderTheShapesCallSite) {
  const struct {
    std::string text;
    std::string call_site;
  } cases[] = {
      {"[{\"name\":1}]", "call_site=select_node.precheck.array"},
      {"", "call_site=select_node.precheck.single"},
      {"   ", "call_site=select_node.precheck.single"},
      {"{\"name\":", "call_site=select_node.precheck.single"},
  };
  TelemetryGuard telemetry;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    testing::LogCapture logs;
    const auto nodes = parse_nodes_for_call_site(telemetry, row.text, "select_node.precheck");
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error(), CoreError::from_code("internal_serialize_failed"));
    EXPECT_TRUE(logs.contains(row.call_site));
  }
}

}  // namespace
}  // namespace quelt
