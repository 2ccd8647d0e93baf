/*
 * Tests node_picker_list, which builds a node picker from cached node JSON, an optional selected
 * name and a predicate that marks unsupported nodes. It returns labels, node names and the
 * starting index. A node without a string name is named unknown. The unsupported mark comes before
 * the current mark, and the labels end with a back entry that has no name. The start is the first
 * node whose name matches the selection, or 0.
 */
#include "cli/menu/node_picker_menu.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/cached_nodes.h"

namespace quelt::cli {
namespace {

// Dereferences the parse result, so the given text must be a valid cached node array.
std::vector<json::Value> nodes_of(std::string_view text) { return *parse_cached_nodes(text); }

// Marks every node whose protocol type is "shadowtls".
bool is_shadowtls(const json::Value& node) {
  const json::Value* protocol = json::member(node, "protocol");
  // A missing protocol or type gives false, so such nodes count as supported.
  const json::Value* type = protocol != nullptr ? json::member(*protocol, "type") : nullptr;
  return type != nullptr && *type == "shadowtls";
}

TEST(NodePickerList, MarksUnsupportedThenCurrentAndStartsOnTheCurrentNode) {
  struct Row {
    const char* name;
    std::optional<std::string> selected;
    std::vector<std::string> labels;
    std::size_t initial;
  };
  const std::vector<json::Value> nodes = nodes_of(
      R"([{"name":"A","protocol":{"type":"vless"}},
          {"name":"B","protocol":{"type":"shadowtls"}},
          {"protocol":{"type":"ss"}},
          7])");
  const Row rows[] = {
      {"the chosen node is also unsupported",
       "B",
       {"A", "B [协议不受当前引擎支持] ← 当前", "unknown", "unknown", "← 返回"},
       1},
      {"a node without a string name is chosen as unknown",
       "unknown",
       {"A", "B [协议不受当前引擎支持]", "unknown ← 当前", "unknown ← 当前", "← 返回"},
       2},
      {"the chosen node is no longer cached",
       "gone",
       {"A", "B [协议不受当前引擎支持]", "unknown", "unknown", "← 返回"},
       0},
      {"nothing chosen",
       std::nullopt,
       {"A", "B [协议不受当前引擎支持]", "unknown", "unknown", "← 返回"},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const NodePickerList list = node_picker_list(nodes, row.selected, is_shadowtls);
    EXPECT_EQ(list.labels, row.labels);
    // Selecting "unknown" marks both unknown entries as current, and the start is the first of
    // them, index 2.
    EXPECT_EQ(list.initial, row.initial);
    EXPECT_EQ(list.names, (std::vector<std::string>{"A", "B", "unknown", "unknown"}));
  }
}

TEST(NodePickerList, AnEmptyListOffersOnlyTheWayBack) {
  const NodePickerList list = node_picker_list(nodes_of("[]"), "A", is_shadowtls);
  EXPECT_EQ(list.labels, std::vector<std::string>{"← 返回"});
  // names never holds the back entry, so it is empty when no node is cached.
  EXPECT_TRUE(list.names.empty());
}

}  // namespace
}  // namespace quelt::cli
