/*
 * Tests the node list helpers. filter_info_nodes drops informational pseudo nodes, blocked names
 * and nodes beyond the limit, and prefixes and tags the rest. node_identity_key builds the key
 * used to compare nodes when deduping. merge_node_lists appends incoming nodes to a base list,
 * with optional dedupe, and renames name clashes. count_nodes_by_subscription tallies the final
 * list per id. expected_tag recomputes the clash suffix on its own, so the rename test checks the
 * exact value.
 */
#include "core/sources/node_list_merge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/hash.h"

namespace quelt {
namespace {

// Only name, server and port vary, so nodes built with the same server and port share an identity
// key whatever their names.
json::Value listed_node(std::string_view name, std::string_view server = "s.example",
                        int port = 443) {
  return json::Value{{"name", name},
                     {"server", server},
                     {"port", port},
                     {"protocol", {{"type", "trojan"}, {"password", "p"}}},
                     {"tls", {{"sni", "s.example"}}}};
}

std::vector<std::string> names_of(const NodeList& nodes) {
  std::vector<std::string> names;
  for (const json::Value& n : nodes) names.push_back(n.value("name", std::string("<none>")));
  return names;
}

// The tag is the low 16 bits of SipHash-1-3 over the id, a 0xff byte, the identity key and another
// 0xff, written as four hex digits. A hash ending in 0x1234abcd gives "abcd". The separators keep
// "ab"+"c" distinct from "a"+"bc".
std::string expected_tag(std::string_view subscription_id, const json::Value& n) {
  const std::string bytes = fmt::format("{}\xff{}\xff", subscription_id, node_identity_key(n));
  return fmt::format("{:04x}", hash::siphash13(0, 0, bytes) & 0xFFFF);
}

// The first four names are of the informational kind and are dropped when drop_info_nodes is on. A
// plain server name and a missing name are kept, and with the flag off every node survives.
TEST(FilterInfoNodes, DropsPseudoNodesByTheirNames) {
  struct Row {
    std::string name;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"剩余流量：12 GB", false}, {"Plan EXPIRE 2025-01-01", false},
      {"官网 a.example", false},  {"HTTPS://a.example", false},
      {"香港 01", true},          {"", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json::Value n = listed_node(row.name);
    if (row.name.empty()) n.erase("name");
    const NodeList kept = filter_info_nodes({n}, {.drop_info_nodes = true});
    EXPECT_EQ(kept.size(), row.kept ? 1u : 0u);
    EXPECT_EQ(filter_info_nodes({n}, {.drop_info_nodes = false}).size(), 1u);
  }
}

// The empty blocklist entry is ignored rather than matching everything. "test" blocks "A TEST
// node" regardless of case. The unnamed node is kept and gets only the prefix, and max_nodes 2
// stops before c. Every kept node is stamped with the subscription id.
TEST(FilterInfoNodes, BlocksPrefixesTagsAndStopsAtTheLimit) {
  const std::vector<std::string> blocklist = {"", "test"};
  json::Value unnamed = listed_node("");
  unnamed.erase("name");
  NodeList kept = filter_info_nodes(
      {listed_node("A TEST node"), listed_node("b"), unnamed, listed_node("c")},
      {.name_prefix = "[x] ", .max_nodes = 2, .blocklist = blocklist, .subscription_id = "src-1"});
  EXPECT_EQ(names_of(kept), (std::vector<std::string>{"[x] b", "[x] "}));
  EXPECT_EQ(kept[0]["subscription_id"], "src-1");

  // Dropped nodes do not count toward the limit.
  kept = filter_info_nodes({listed_node("官网"), listed_node("客服"), listed_node("a"),
                            listed_node("b"), listed_node("c")},
                           {.max_nodes = 2, .drop_info_nodes = true});
  EXPECT_EQ(names_of(kept), (std::vector<std::string>{"a", "b"}));
}

// The key is protocol type, lowercased server:port, the protocol object, then the tls object,
// joined by "|". So the name, subscription_id and server case do not matter, but dropping tls
// does. A non-object yields only the separators.
TEST(NodeIdentityKey, IgnoresNameAndSourceAndServerCase) {
  EXPECT_EQ(node_identity_key(listed_node("a")),
            R"(trojan|s.example:443|{"password":"p","type":"trojan"}|{"sni":"s.example"})");
  json::Value other = listed_node("b", "S.Example");
  other["subscription_id"] = "x";
  EXPECT_EQ(node_identity_key(other), node_identity_key(listed_node("a")));
  json::Value no_tls = listed_node("a");
  no_tls.erase("tls");
  EXPECT_NE(node_identity_key(no_tls), node_identity_key(listed_node("a")));
  EXPECT_EQ(node_identity_key(json::Value("text")), "|:||");
}

// b2 shares a's server and port, and c-dup shares c's. Without keep_extra the base copy stays and
// the later duplicates go. With keep_extra, a is removed and b2 takes its place at its own
// incoming position, giving b, b2, c. An empty incoming list leaves the base as it is.
TEST(MergeNodeLists, DedupeKeepsTheBaseNodeUnlessKeepExtra) {
  const NodeList base = {listed_node("a", "one"), listed_node("b", "two")};
  const NodeList incoming = {listed_node("b2", "one"), listed_node("c", "three"),
                             listed_node("c-dup", "three")};

  EXPECT_EQ(names_of(merge_node_lists(base, incoming, {.dedupe = true, .keep_extra = false})),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names_of(merge_node_lists(base, incoming, {.dedupe = true, .keep_extra = true})),
            (std::vector<std::string>{"b", "b2", "c"}));
  EXPECT_EQ(names_of(merge_node_lists(base, incoming, {.dedupe = false, .keep_extra = true})),
            (std::vector<std::string>{"a", "b", "b2", "c", "c-dup"}));
  EXPECT_EQ(names_of(merge_node_lists(base, {}, {.dedupe = true, .keep_extra = true})),
            (std::vector<std::string>{"a", "b"}));
}

// second clashes with "a" and gets its tag, built from u1 and its identity key. third has the same
// identity and id, so it gets the same tag plus "-2". DIRECT is renamed even though nothing else
// uses that name, and its tag uses an empty id.
TEST(MergeNodeLists, ClashingNamesGetTheTagThenACounter) {
  json::Value first = listed_node("a", "one");
  json::Value second = listed_node("a", "two");
  second["subscription_id"] = "u1";
  json::Value third = listed_node("a", "two");
  third["subscription_id"] = "u1";
  json::Value direct = listed_node("DIRECT", "three");

  const NodeList merged =
      merge_node_lists({first}, {second, third, direct}, {.dedupe = false, .keep_extra = false});
  const std::string tag = expected_tag("u1", second);
  EXPECT_EQ(names_of(merged), (std::vector<std::string>{"a", "a-" + tag, "a-" + tag + "-2",
                                                        "DIRECT-" + expected_tag("", direct)}));
}

// A nameless node is named by server:port. With no address, this one falls back to "node:0".
TEST(MergeNodeLists, UnnamedIncomingNodesAreNamedByAddress) {
  json::Value addressed = listed_node("", "h.example", 8443);
  addressed.erase("name");
  const json::Value bare = json::Value{{"protocol", "ss"}};
  EXPECT_EQ(names_of(merge_node_lists({}, {addressed, bare}, {.dedupe = true})),
            (std::vector<std::string>{"h.example:8443", "node:0"}));
}

// The counts come from the final list and ignore the 9 and 4 passed in. An id with no nodes gets
// 0, the input order is kept, and nodes without an id, or non-objects, are skipped.
TEST(CountNodesBySubscription, CountsTheFinalListPerId) {
  json::Value a = listed_node("a");
  a["subscription_id"] = "u1";
  json::Value b = listed_node("b", "other");
  b["subscription_id"] = "u1";
  const std::vector<NodeCountUpdate> ids = {{.id = "u1", .count = 9}, {.id = "gone", .count = 4}};
  EXPECT_EQ(count_nodes_by_subscription({a, b, listed_node("c"), json::Value(1)}, ids),
            (std::vector<NodeCountUpdate>{{.id = "u1", .count = 2}, {.id = "gone", .count = 0}}));
}

}  // namespace
}  // namespace quelt
