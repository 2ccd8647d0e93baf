/*
 * Checks how nodes are read from a fetch result. nodes_json_from_fetch_result accepts an envelope
 * whose nodes_json field is a string holding an array, or a bare top-level array passed through
 * with any contents. Otherwise it gives "[]", logging once that the top level is not JSON and once
 * that no node array was found. Text that is not JSON logs both. parse_nodes_from_fetch_result
 * logs the input length and the parser's message.
 */
#include "core/session/fetch_result_nodes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace quelt {
namespace {

TEST(NodesFromFetchResult, ReadsTheEnvelopeOrABareArray) {
  struct Row {
    std::string name;
    std::string text;
    std::string nodes;  // nodes_json_from_fetch_result
    // F1 and F2 mark whether the row expects the unparseable-top-level line and the array-failure
    // line.
    bool not_json;      // F1
    bool no_array;      // F2
  };
  const Row rows[] = {
      {"envelope", R"({"nodes_json":"[{\"name\":\"a\"},{\"name\":\"b\",\"rate\":1.5}]"})",
       R"([{"name":"a"},{"name":"b","rate":1.5}])", false, false},
      {"bare array of anything", R"([1,"x",{"name":"a"}])", R"([1,"x",{"name":"a"}])", false,
       false},
      {"empty text", "", "[]", true, true},
      {"no JSON", "nodes!", "[]", true, true},
      {"nodes_json not an array", R"({"nodes_json":"{}"})", "[]", false, true},
      {"nodes_json not a string", R"({"nodes_json":[1]})", "[]", false, true},
      {"envelope without nodes_json", R"({"count":2})", "[]", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture log;
    // Each row must produce exactly its expected lines, once each or not at all.
    EXPECT_EQ(nodes_json_from_fetch_result(row.text), row.nodes);
    EXPECT_EQ(log.find("顶层 JSON 不可解析").size(), row.not_json ? 1u : 0u);
    EXPECT_EQ(log.find("节点数组解析失败").size(), row.no_array ? 1u : 0u);
  }
}

TEST(NodesFromFetchResult, LogsTheLengthOfTheArrayText) {
  testing::LogCapture log;
  EXPECT_TRUE(parse_nodes_from_fetch_result(R"({"count":2})").empty());
  // len=11b is the length of the 11-character input {"count":2}.
  EXPECT_TRUE(log.contains(
      "WARN proxy_ffi::quelt_core::panel: [Panel] parse_nodes_from_fetch_result: 节点数组解析失败 "
      "len=11b err=invalid type: map, expected a sequence at line 1 column 0"));
}

}  // namespace
}  // namespace quelt
