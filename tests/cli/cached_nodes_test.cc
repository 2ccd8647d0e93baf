/*
 * Checks that parse_cached_nodes accepts only a JSON array and keeps its elements in order,
 * whatever their types, and otherwise returns the JSON reader's own message as the error. It also
 * checks that node_display_name gives a string name unchanged, even an empty one, and "unknown"
 * for a null name or a value that is not an object.
 */
#include "cli/cached_nodes.h"

#include <gtest/gtest.h>

#include <string>

namespace quelt::cli {
namespace {

TEST(ParseCachedNodes, KeepsEveryElementOfAnArray) {
  // Whitespace after the closing bracket is accepted, and the elements are not checked against any
  // node shape.
  const auto nodes = parse_cached_nodes(R"([{"name":"a"}, 3, "x"] )");
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[1], json::Value(3));
  EXPECT_TRUE(parse_cached_nodes("[]")->empty());
}

TEST(ParseCachedNodes, AnythingElseGivesTheReadersMessage) {
  struct Row {
    std::string text;
    std::string error;
  };
  const Row rows[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[1] x", "trailing characters at line 1 column 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto nodes = parse_cached_nodes(row.text);
    ASSERT_FALSE(nodes.has_value());
    // Messages are compared word for word, so any change in the reader's wording breaks these
    // rows.
    EXPECT_EQ(nodes.error(), row.error);
  }
}

TEST(NodeDisplayName, IsTheTextNameOrUnknown) {
  EXPECT_EQ(node_display_name(*json::parse(R"({"name":"香港 01"})")), "香港 01");
  EXPECT_EQ(node_display_name(*json::parse(R"({"name":""})")), "");
  EXPECT_EQ(node_display_name(*json::parse(R"({"name":null})")), "unknown");
  EXPECT_EQ(node_display_name(*json::parse(R"(["name"])")), "unknown");
}

}  // namespace
}  // namespace quelt::cli
