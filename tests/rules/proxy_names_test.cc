/*
 * Checks two things. node_name_suffix derives a short suffix from a node's server and port.
 * assign_unique_proxy_names returns a renamed copy of a node list: it appends that suffix to names
 * that repeat or clash with reserved names, and strips or replaces unusable names. The two helpers
 * build nodes that differ only in name, server and port, and read back the names in order.
 */
#include "rules/proxy_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::rules {
namespace {

// Every other field keeps its default, so any difference in output comes from name, server or port
// alone.
node::StandardNode node_named(std::string name, std::string server, std::uint16_t port) {
  node::StandardNode node;
  // The id must be built before the next line moves from name, or it would read a moved-from
  // string.
  node.id = "id-" + name;
  node.name = std::move(name);
  node.server = std::move(server);
  node.port = port;
  return node;
}

std::vector<std::string> names_of(const std::vector<node::StandardNode>& nodes) {
  std::vector<std::string> names;
  for (const node::StandardNode& node : nodes) names.push_back(node.name);
  return names;
}

// Reference suffixes: Rust's DefaultHasher over (server.to_lowercase(), port).
TEST(NodeNameSuffix, MatchesReferenceHashes) {
  struct Row {
    std::string server;
    std::uint16_t port;
    std::string suffix;
  };
  // The first two rows differ only in the case of the server and share a suffix. Empty servers and
  // port 0 still yield a suffix.
  const Row rows[] = {
      {"hk.example.test", 443, "b03e"},
      {"HK.Example.Test", 443, "b03e"},
      {"1.2.3.4", 8388, "ad8d"},
      {"jp.node.test", 0, "dca7"},
      {"", 65535, "c1a2"},
      {"ΣΑΣ.test", 80, "d855"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    EXPECT_EQ(node_name_suffix(node_named("n", row.server, row.port)), row.suffix);
  }
}

TEST(AssignUniqueProxyNames, RenamesCollisions) {
  struct Row {
    std::string case_name;
    std::vector<node::StandardNode> nodes;
    std::vector<std::string> names;
  };
  // Repeats: the first "HK 01" stays and the second becomes "HK 01-b03e"; the third clashes with
  // that too and gets "2" appended. DIRECT, PROXY-UDP and the label group name are suffixed even
  // on first use, while "Direct" differs in case and stays. Repeated "PreProxy-" prefixes are all
  // stripped, and one that leaves nothing falls back to "server:port". Names are trimmed, and a
  // blank name takes "server:port" and is then suffixed as a repeat.
  const Row rows[] = {
      {"repeated name, server and port",
       {node_named("HK 01", "hk.example.test", 443), node_named("HK 01", "hk.example.test", 443),
        node_named("HK 01", "hk.example.test", 443)},
       {"HK 01", "HK 01-b03e", "HK 01-b03e2"}},
      {"reserved and label group names",
       {node_named("DIRECT", "hk.example.test", 443),
        node_named("📲 Telegram", "hk.example.test", 443),
        node_named("Direct", "hk.example.test", 443),
        node_named("PROXY-UDP", "hk.example.test", 443)},
       {"DIRECT-b03e", "📲 Telegram-b03e", "Direct", "PROXY-UDP-b03e"}},
      {"pre-proxy prefixes",
       {node_named("PreProxy-PreProxy-JP", "jp.node.test", 0),
        node_named("PreProxy-", "1.2.3.4", 8388)},
       {"JP-dca7", "1.2.3.4:8388-ad8d"}},
      {"empty and blank names",
       {node_named("", "1.2.3.4", 8388), node_named("  \t", "1.2.3.4", 8388),
        node_named(" trimmed ", "1.2.3.4", 8388)},
       {"1.2.3.4:8388", "1.2.3.4:8388-ad8d", "trimmed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.case_name);
    EXPECT_EQ(names_of(assign_unique_proxy_names(row.nodes)), row.names);
  }
}

// Fields other than the name, here tls and group, must come through unchanged.
TEST(AssignUniqueProxyNames, ChangesOnlyTheName) {
  node::StandardNode original = node_named("DIRECT", "hk.example.test", 443);
  original.tls.enabled = true;
  original.group = "g";
  const std::vector<node::StandardNode> input = {original};
  const std::vector<node::StandardNode> named = assign_unique_proxy_names(input);
  ASSERT_EQ(named.size(), 1u);
  node::StandardNode expected = original;
  expected.name = "DIRECT-b03e";
  EXPECT_EQ(named[0], expected);
  // The input vector is left as it was; the renamed nodes are a new vector.
  EXPECT_EQ(input[0].name, "DIRECT");
}

}  // namespace
}  // namespace quelt::rules
