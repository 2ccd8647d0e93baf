/*
 * filter_compilable_nodes picks one node for the given engine. It prefers a common protocol over
 * earlier rare ones, otherwise takes the first node the engine can run, and gives nullopt for an
 * empty list or one with no runnable node.
 */
#include "core/lifecycle/compilable_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt {
namespace {

// Id and name are the same, so an expected string matches the chosen node either way.
node::StandardNode make_node(std::string name, node::Protocol protocol) {
  node::StandardNode node;
  node.id = name;
  node.name = std::move(name);
  node.server = "server.example";
  node.port = 443;
  node.protocol = std::move(protocol);
  return node;
}

TEST(FilterCompilableNodes, PrefersCommonProtocolsThenAnyRunnableNode) {
  const node::StandardNode ssr = make_node("ssr-1", node::ShadowsocksR{});
  const node::StandardNode ssr2 = make_node("ssr-2", node::ShadowsocksR{});
  const node::StandardNode tls = make_node("stls", node::ShadowTLS{});
  const node::StandardNode tuic = make_node("tuic", node::TUIC{});
  const node::StandardNode trojan = make_node("trojan", node::Trojan{});
  struct Case {
    std::string name;
    std::vector<node::StandardNode> nodes;
    node::EngineType engine;
    std::optional<std::string> expected;
  };
  // ShadowTLS is not runnable on mihomo and ShadowsocksR is not runnable on sing-box; for example,
  // {tuic, ssr, trojan} gives "trojan" even though tuic comes first.
  const std::vector<Case> cases = {
      {"only ssr on mihomo: the first", {ssr, ssr2}, node::EngineType::Mihomo, "ssr-1"},
      {"a common protocol wins over earlier nodes",
       {tuic, ssr, trojan},
       node::EngineType::Mihomo,
       "trojan"},
      {"nodes the engine cannot run are skipped", {tls, tuic}, node::EngineType::Mihomo, "tuic"},
      {"nothing runnable", {tls}, node::EngineType::Mihomo, std::nullopt},
      {"ssr is not runnable on sing-box", {ssr, tuic}, node::EngineType::SingBox, "tuic"},
      {"empty list", {}, node::EngineType::Mihomo, std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(filter_compilable_nodes(row.nodes, row.engine), row.expected);
  }
}

}  // namespace
}  // namespace quelt
