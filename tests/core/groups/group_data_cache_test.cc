/*
 * Tests the JSON form of the proxy-group list. proxy_groups_to_json writes each ProxyGroupUi as an
 * object with camelCase keys in a fixed order. parse_proxy_groups reads that text back strictly,
 * and its error texts give a line and a column.
 */
#include "core/groups/group_data_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt {
namespace {

TEST(GroupDataCache, WritesRecordsInDeclarationOrderAndReadsThemBack) {
  const std::vector<ProxyGroupUi> groups = {{.name = "🚀 节点选择",
                                             .group_type = "Selector",
                                             .now = "n1",
                                             .all = {"n1", "DIRECT"},
                                             .is_main = true,
                                             .now_latency_ms = -2,
                                             .display_order = 100,
                                             .icon = "🚀",
                                             .label_key = "group_label_main"},
                                            {.name = "auto", .group_type = "URLTest"}};
  const std::string text = proxy_groups_to_json(groups);
  // Unset fields are written too: nowLatencyMs and labelKey as null, the rest as empty or zero
  // values.
  EXPECT_EQ(text,
            R"([{"name":"🚀 节点选择","groupType":"Selector","now":"n1","all":["n1","DIRECT"],)"
            R"("isMain":true,"isBuiltin":false,"isUserSelected":false,"nowLatencyMs":-2,)"
            R"("displayOrder":100,"icon":"🚀","labelKey":"group_label_main"},)"
            R"({"name":"auto","groupType":"URLTest","now":"","all":[],"isMain":false,)"
            R"("isBuiltin":false,"isUserSelected":false,"nowLatencyMs":null,"displayOrder":0,)"
            R"("icon":"","labelKey":null}])");
  // The text round-trips to the same list.
  EXPECT_EQ(parse_proxy_groups(text), groups);
  // A trailing newline after the array is accepted.
  EXPECT_EQ(parse_proxy_groups("[]\n"), std::vector<ProxyGroupUi>{});
}

TEST(GroupDataCache, RefusesRecordsThatDoNotFit) {
  const std::string fields =
      R"("groupType":"Selector","now":"","all":[],"isMain":false,"isBuiltin":false,)"
      R"("isUserSelected":false,"displayOrder":1,"icon":"")";
  struct Row {
    std::string text;
    std::string error;
  };
  // Refused inputs: a missing name, a repeated key, a latency one above the largest 32-bit signed
  // value, text after the array, and a top-level object instead of a sequence.
  const std::vector<Row> rows = {
      {"[{" + fields + "}]", "missing field `name` at line 1 column 126"},
      {R"([{"name":"a","name":"b",)" + fields + "}]", "duplicate field `name` at line 1 column 19"},
      {R"([{"name":"a",)" + fields + R"(,"nowLatencyMs":2147483648}])",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 162"},
      {R"([{"name":"a",)" + fields + "}] x", "trailing characters at line 1 column 140"},
      {R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto parsed = parse_proxy_groups(row.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), row.error);
  }
  // Unknown keys are passed over; the two optional keys may be left out.
  EXPECT_TRUE(parse_proxy_groups(R"([{"name":"a","extra":[1],)" + fields + "}]").has_value());
}

}  // namespace
}  // namespace quelt
