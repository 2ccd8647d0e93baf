/*
 * Tests put_in_node_names, which replaces every value made by node_names_stand_in with node names,
 * and holds_node_names_stand_in, which reports whether any such value is left.
 * select_group_ending_in_nodes builds a select group whose proxies list ends in one such value.
 * Each case must hold one before the call and none after, and must equal the expected tree.
 */
#include "config/node_name_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::config {
namespace {

const std::vector<std::string> kNames = {"a", "b", "c"};

// Takes the value by copy so the const test cases stay unchanged.
json::OrderedValue names_put_in(json::OrderedValue value, std::span<const std::string> names) {
  put_in_node_names(value, names);
  return value;
}

TEST(NodeNameList, StandInsBecomeTheNamesTheyStandFor) {
  struct Case {
    std::string label;
    json::OrderedValue value;
    std::span<const std::string> names;
    json::OrderedValue expected;
  };
  // An index leaves out that one name: 1 drops "b", which already leads group P, 2 drops "c" and 0
  // drops "a". With an empty names list the value just disappears, leaving only the fixed members.
  // Values at any depth are replaced, and one sitting directly in a list expands into several
  // items in that list, not a nested list.
  const std::vector<Case> cases = {
      {"group ending in every node", select_group_ending_in_nodes("G", {"DIRECT"}), kNames,
       json::OrderedValue::parse(
           R"({"name":"G","type":"select","proxies":["DIRECT","a","b","c"]})")},
      {"leader skipped", select_group_ending_in_nodes("P", {"b"}, 1), kNames,
       json::OrderedValue::parse(R"({"name":"P","type":"select","proxies":["b","a","c"]})")},
      {"last skipped", json::OrderedValue::array({node_names_stand_in(2)}), kNames,
       json::OrderedValue::parse(R"(["a","b"])")},
      {"empty table", select_group_ending_in_nodes("G", {"x"}), {},
       json::OrderedValue::parse(R"({"name":"G","type":"select","proxies":["x"]})")},
      {"at any depth, several",
       json::OrderedValue::array({"h", json::OrderedValue::array({node_names_stand_in()}),
                                  {{"k", json::OrderedValue::array({node_names_stand_in(0)})}},
                                  node_names_stand_in(), "t"}),
       kNames,
       json::OrderedValue::parse(R"(["h",["a","b","c"],{"k":["b","c"]},"a","b","c","t"])")},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.label);
    EXPECT_TRUE(holds_node_names_stand_in(item.value));
    const json::OrderedValue result = names_put_in(item.value, item.names);
    EXPECT_EQ(result, item.expected);
    EXPECT_FALSE(holds_node_names_stand_in(result));
  }
}

TEST(NodeNameList, ValuesWithoutStandInsStayAsTheyAre) {
  const json::OrderedValue value =
      json::OrderedValue::parse(R"({"proxies":["a",[1,{"x":null}],{}],"n":2,"s":"t"})");
  EXPECT_FALSE(holds_node_names_stand_in(value));
  EXPECT_EQ(names_put_in(value, kNames), value);
}

}  // namespace
}  // namespace quelt::config
