/*
 * Tests how campus host choices rewrite nodes and feed config generation. apply_campus_hosts swaps
 * a matching node's server for its resolved address and keeps the domain visible through TLS
 * server name and transport host fields. generate_config_for_type applies the published choices
 * before generating for one engine type. CampusHosts publishes choices for a test's scope and
 * clears the extra hosts in its destructor, so it must be constructed before generation runs.
 */
#include "engine/engine_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/named_lock.h"
#include "foundation/process_slots.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using node::StandardNode;

// The domain the campus pass resolves, and its address, as used by every test here.
constexpr const char* kDomain = "campus.example";
constexpr const char* kAddress = "10.0.0.7";

// Builds a node on port 443 whose id is "id-" plus its name; the server defaults to the campus
// domain.
StandardNode node_of(std::string name, node::Protocol protocol, std::string server = kDomain) {
  StandardNode node;
  node.id = "id-" + name;
  node.name = std::move(name);
  node.server = std::move(server);
  node.port = 443;
  node.protocol = std::move(protocol);
  return node;
}

StandardNode with_tls(StandardNode node, std::optional<std::string> server_name) {
  node.tls.enabled = true;
  node.tls.server_name = std::move(server_name);
  return node;
}

// Publishes campus choices as the campus pass would, and clears them again.
class CampusHosts {
 public:
  explicit CampusHosts(ResolvedHostsMap resolved) {
    ExtraHostsMap extra;
    // Each domain's extra hosts entry is a list holding its one address.
    for (const auto& [domain, address] : resolved) extra[domain] = {address};
    set_engine_extra_hosts(extra);
    // The resolved map is also stored in the extra-hosts slot, reached through lock_recover with
    // the slot's lock name.
    lock_recover(extra_hosts_slot(), kExtraHostsLockName)->resolved = std::move(resolved);
  }
  // Clearing the extra hosts keeps one test's choices from reaching the next.
  ~CampusHosts() { set_engine_extra_hosts({}); }
};

TEST(ApplyCampusHosts, RewritesServerAndKeepsPresentingTheDomain) {
  const ResolvedHostsMap resolved{{kDomain, kAddress}};
  node::HeaderMap upper_host{{"HOST", "kept.example"}};
  struct Row {
    const char* label;
    StandardNode in;
    StandardNode out;
  };
  auto rewritten = [](StandardNode node) {
    node.server = kAddress;
    return node;
  };
  // Rows: with TLS on, an absent or empty server name becomes the domain and a set one is kept,
  // while TLS off leaves it absent. A WebSocket Host header in any letter case is kept, and a
  // missing one is added. Empty or absent HTTP/2 and HTTP upgrade hosts become the domain, and
  // gRPC is left as it is.
  const std::vector<Row> rows = {
      {"vless ws with HOST header: sni set, headers kept",
       with_tls(node_of("a", node::VLESS{"u", {}, {}, node::WebSocket{"/", upper_host}}), {}),
       rewritten(with_tls(node_of("a", node::VLESS{"u", {}, {}, node::WebSocket{"/", upper_host}}),
                          kDomain))},
      {"trojan ws without headers: Host added",
       node_of("b", node::Trojan{"pw", node::WebSocket{"/", std::nullopt}}),
       rewritten(node_of(
           "b", node::Trojan{"pw", node::WebSocket{"/", node::HeaderMap{{"Host", kDomain}}}}))},
      {"vmess http2 with empty host: host becomes the domain",
       node_of("c", node::VMess{"u", 0, "auto", node::Http2{std::string(), {}}}),
       rewritten(node_of("c", node::VMess{"u", 0, "auto", node::Http2{kDomain, {}}}))},
      {"vless httpupgrade without host",
       node_of("d", node::VLESS{"u", {}, {}, node::HttpUpgrade{"/", std::nullopt}}),
       rewritten(node_of("d", node::VLESS{"u", {}, {}, node::HttpUpgrade{"/", kDomain}}))},
      {"hysteria2 with a server name: only the server changes",
       with_tls(node_of("e", node::Hysteria2{"pw", {}, {}, {}, {}}), "sni.example"),
       rewritten(with_tls(node_of("e", node::Hysteria2{"pw", {}, {}, {}, {}}), "sni.example"))},
      {"tls off: server name stays absent",
       node_of("f", node::Shadowsocks{"aes-128-gcm", "pw"}),
       rewritten(node_of("f", node::Shadowsocks{"aes-128-gcm", "pw"}))},
      {"grpc transport untouched, sni set",
       with_tls(node_of("g", node::Trojan{"pw", node::Grpc{"svc"}}), std::string()),
       rewritten(with_tls(node_of("g", node::Trojan{"pw", node::Grpc{"svc"}}), kDomain))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::vector<StandardNode> out = apply_campus_hosts(std::vector{row.in}, resolved);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], row.out);
  }
}

TEST(ApplyCampusHosts, MatchesServersExactlyAndCopiesOnlyOnAHit) {
  const ResolvedHostsMap resolved{{kDomain, kAddress}};
  const std::vector<StandardNode> miss = {
      node_of("x", node::Shadowsocks{"m", "p"}, "CAMPUS.example"),
      node_of("y", node::Shadowsocks{"m", "p"}, "other.example")};
  // Matching is exact and case-sensitive, so "CAMPUS.example" misses; with no hit the result is
  // empty rather than a copy of the input.
  EXPECT_TRUE(apply_campus_hosts(miss, resolved).empty());

  testing::LogCapture logs;
  const std::vector<StandardNode> two = {node_of("n1", node::Shadowsocks{"m", "p"}), miss[0],
                                         node_of("n2", node::Shadowsocks{"m", "p"})};
  // One hit returns every node in order, with non-matching nodes unchanged and each rewrite logged
  // by node name.
  const std::vector<StandardNode> out = apply_campus_hosts(two, resolved);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].server, kAddress);
  EXPECT_EQ(out[1], miss[0]);
  EXPECT_EQ(out[2].server, kAddress);
  EXPECT_TRUE(logs.contains("[EngineManager] CampusNet server 替换 node=n1 campus.example -> 10.0.0.7"));
  EXPECT_TRUE(logs.contains("[EngineManager] CampusNet server 替换 node=n2 campus.example -> 10.0.0.7"));
}

class GenerateConfigForType : public ::testing::Test {
 protected:
  config::GenerateOptions options() const {
    config::GenerateOptions options;
    options.data_dir = dir_.path().string();
    return options;
  }
  config::GeneratorHost host_{"/nonexistent/route"};
  testing::TempDir dir_;
};

TEST_F(GenerateConfigForType, RefusesAKindNotBuiltInAfterTheRewrite) {
  CampusHosts hosts(ResolvedHostsMap{{kDomain, kAddress}});
  testing::LogCapture logs;
  const std::vector<StandardNode> nodes = {node_of("n", node::Shadowsocks{"m", "p"})};
  // Xray is refused because it is not built in, even after the rewrite has run.
  const auto result = generate_config_for_type(EngineType::Xray, nodes, options(), host_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), EngineError::config_error("引擎 Xray 未编译进当前构建"));
  const std::vector<std::string> lines = logs.lines();
  const auto at = [&](std::string_view part) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  // The rewrite's log line comes before the refusal, so rewriting happens ahead of the engine-type
  // check.
  EXPECT_LT(at("CampusNet server 替换 node=n"), at("generate_config_for_type: 引擎 Xray"));
  EXPECT_NE(at("generate_config_for_type: 引擎 Xray"), lines.end());
}

TEST_F(GenerateConfigForType, PassesGeneratorFailuresOnAsConfigErrors) {
  const auto result = generate_config_for_type(EngineType::Mihomo, {}, options(), host_);
  ASSERT_FALSE(result.has_value());
  // An empty node list fails in the generator, and its message comes back as a config error with
  // the "Generation error: " prefix.
  EXPECT_EQ(result.error(), EngineError::config_error("Generation error: 没有有效的代理节点"));
}

TEST_F(GenerateConfigForType, GeneratesWithTheCampusAddressAndLeavesTheInputAlone) {
  CampusHosts hosts(ResolvedHostsMap{{kDomain, kAddress}});
  testing::LogCapture logs;
  const std::vector<StandardNode> nodes = {node_of("n", node::Shadowsocks{"aes-128-gcm", "p"})};
  const auto result = generate_config_for_type(EngineType::Mihomo, nodes, options(), host_);
  ASSERT_TRUE(result.has_value()) << debug_text(result.error());
  // The generated config contains the address, while the caller's node still holds the domain.
  EXPECT_NE(result->find(kAddress), std::string::npos);
  EXPECT_EQ(nodes[0].server, kDomain);
  // The completion log states the config's size in bytes.
  EXPECT_TRUE(logs.contains(
      fmt::format("[EngineManager] generate_config_for_type: 生成完毕 engine=mihomo, 配置 {} 字节",
                  result->size())));
}

}  // namespace
}  // namespace quelt::engine
