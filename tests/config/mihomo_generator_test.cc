/*
 * Runs generate_mihomo_config end to end through the Generator fixture and checks the document
 * read back. The checks cover which nodes reach "proxies" and the groups, which top-level keys
 * each run mode adds, the fixed keys and their order, and the interface from the default route.
 * They also cover rule order, how exits and nodes dial through each other in each warp mode, rule
 * providers, the pre-proxy listener, and whether strings that look like other types survive.
 * LogCapture checks the warnings logged for nodes that are left out.
 */
#include "config/mihomo_generator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "generator_fixture.h"
#include "platform/yaml.h"
#include "support/log_capture.h"

namespace quelt::config {
namespace {

using namespace testing_support;
using node::StandardNode;

// The node with an empty password is dropped from "proxies" and from PROXY, and the others keep
// their order. One log line names the skipped node and its reason, and a summary counts 1 skipped
// of 3.
TEST_F(Generator, RefusedNodesAreLeftOutWithWarnings) {
  testing::LogCapture logs;
  const json::Value doc = generate({ss("a"), ss("bad", ""), ss("c")}, GenerateOptions{});
  EXPECT_EQ(names_of(doc["proxies"]), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(group(doc, "PROXY")["proxies"], json::Value({"a", "c"}));
  EXPECT_TRUE(
      logs.contains("[MihomoGenerator] 跳过节点 name=bad protocol=shadowsocks "
                    "server=s.example:443 原因=SS 节点「bad」password 为空，mihomo 无法加载"));
  EXPECT_TRUE(logs.contains("[MihomoGenerator] 共跳过 1 / 3 节点（参见上方逐条 warn）"));
}

// A selected_node that matches a node moves to the front of PROXY and the rest keep their order;
// an unknown name such as "zz" leaves the order as given.
TEST_F(Generator, SelectedNodeComesFirst) {
  GenerateOptions options;
  options.selected_node.emplace("c");
  const std::vector<StandardNode> nodes = {ss("a"), ss("b"), ss("c"), ss("d")};
  EXPECT_EQ(group(generate(nodes, options), "PROXY")["proxies"], json::Value({"c", "a", "b", "d"}));
  options.selected_node.emplace("zz");
  EXPECT_EQ(group(generate(nodes, options), "PROXY")["proxies"], json::Value({"a", "b", "c", "d"}));
}

// When every node is refused and there is no exit, generation fails with a Generation error.
// Adding a custom exit makes the same input succeed, with PROXY holding only DIRECT.
TEST_F(Generator, NoUsableNodeFails) {
  testing::LogCapture logs;
  auto result = generate_mihomo_config({{ss("x", "")}}, GenerateOptions{}, host_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Generation error: 没有有效的代理节点");
  EXPECT_TRUE(logs.contains("[MihomoGenerator] generate 失败: 0 个有效节点 (输入 1, 跳过 1)"));

  GenerateOptions with_exit;
  with_exit.custom_exit = exits::CustomExit{};
  with_exit.custom_exit->server = "h.example";
  with_exit.custom_exit->port = 8080;
  const json::Value doc = generate({ss("x", "")}, with_exit);
  EXPECT_EQ(group(doc, "PROXY")["proxies"], json::Value({"DIRECT"}));
}

// Each row sets run_mode and tun_pref and lists keys that must or must not appear. With no run
// mode, tun_pref alone adds tun and leaves out the redir, tproxy and find-process keys.
TEST_F(Generator, TopLevelKeyMatrix) {
  struct Row {
    std::string name;
    std::optional<RunMode> run_mode;
    bool tun_pref;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Row> rows = {
      {"no mode, tun",
       std::nullopt,
       true,
       {"tun"},
       {"redir-port", "tproxy-port", "find-process-mode"}},
      {"fake-ip",
       RunMode::FakeIp,
       false,
       {"redir-port", "tproxy-port", "find-process-mode"},
       {"tun"}},
      {"redir-host", RunMode::RedirHost, false, {"redir-port"}, {"tproxy-port", "tun"}},
      {"fake-ip-mix", RunMode::FakeIpMix, false, {"tun", "redir-port"}, {"tproxy-port"}},
      {"redir-host-tun",
       RunMode::RedirHostTun,
       false,
       {"tun", "find-process-mode"},
       {"redir-port"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GenerateOptions options;
    options.run_mode = row.run_mode;
    options.tun_pref = row.tun_pref;
    const json::Value doc = generate({ss("a")}, options);
    for (const std::string& key : row.present) EXPECT_TRUE(doc.contains(key)) << key;
    for (const std::string& key : row.absent) EXPECT_FALSE(doc.contains(key)) << key;
    // Only the FakeIp row checks values: redir port 7892, tproxy port 7895 and find-process-mode
    // off.
    if (row.run_mode == RunMode::FakeIp) {
      EXPECT_EQ(doc["redir-port"], 7892);
      EXPECT_EQ(doc["tproxy-port"], 7895);
      EXPECT_EQ(doc["find-process-mode"], "off");
    }
    // Whenever tun appears it is this same mapping, with auto-detect-interface on and no
    // interface-name, because host_ has no route table here.
    if (doc.contains("tun")) {
      EXPECT_EQ(doc["tun"], json::Value::parse(R"({"auto-detect-interface":true,"auto-route":true,
                 "device":"quelt_tun","dns-hijack":["any:53"],"enable":true,"stack":"mixed"})"));
      EXPECT_FALSE(doc.contains("interface-name"));
    }
  }
}

TEST_F(Generator, FixedKeysAndSniffer) {
  GenerateOptions options;
  options.mixed_port.reset();
  options.log_level = EngineLogLevel::Silent;
  options.allow_lan = true;
  options.secret.emplace("s3cr3t");
  auto yaml = generate_mihomo_config({{ss("a")}}, options, host_);
  ASSERT_TRUE(yaml.has_value());
  const json::OrderedValue doc = yaml::read_ordered(*yaml).value();
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "allow-lan", "bind-address", "dns", "external-controller", "geo-auto-update",
                      "geodata-mode", "geox-url", "ipv6", "log-level", "mixed-port", "mode",
                      "profile", "proxies", "proxy-groups", "rule-providers", "rules", "secret",
                      "sniffer", "unified-delay"}));
  // Nested mappings come out in byte order too.
  std::vector<std::string> proxy_keys;
  for (const auto& item : doc["proxies"][0].items()) proxy_keys.push_back(item.key());
  EXPECT_TRUE(std::ranges::is_sorted(proxy_keys)) << fmt::format("{}", proxy_keys);
  EXPECT_EQ(doc["mixed-port"], 2080);
  EXPECT_EQ(doc["external-controller"], "127.0.0.1:9091");
  EXPECT_EQ(doc["bind-address"], "*");
  EXPECT_EQ(doc["log-level"], "warning");
  EXPECT_EQ(doc["secret"], "s3cr3t");
  EXPECT_EQ(doc["sniffer"]["sniff"]["HTTP"]["ports"], json::OrderedValue({80, "8080-8880"}));
  // With no run mode the DNS mode is fake-ip and the sniffer has no force-dns-mapping; RedirHost
  // switches both.
  EXPECT_EQ(doc["dns"]["enhanced-mode"], "fake-ip");
  EXPECT_FALSE(doc["sniffer"].contains("force-dns-mapping"));

  options.run_mode = RunMode::RedirHost;
  const json::Value redir = generate({ss("a")}, options);
  EXPECT_EQ(redir["dns"]["enhanced-mode"], "redir-host");
  EXPECT_EQ(redir["sniffer"]["force-dns-mapping"], true);
}

TEST_F(Generator, InterfaceFromDefaultRoute) {
  const auto table = dir_.path() / "route";
  // Writes a header and one route for eth0 in the tab-separated column layout of the Linux route
  // table.
  std::ofstream(table) << "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                          "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\n";
  host_.route_table = table;
  GenerateOptions options;
  options.tun_pref = true;
  const json::Value doc = generate({ss("a")}, options);
  // Once an interface is named in the document, auto-detect-interface in tun is switched off.
  EXPECT_EQ(doc["interface-name"], "eth0");
  EXPECT_EQ(doc["tun"]["auto-detect-interface"], false);
}

// With proxy_udp off, the first rule sends UDP to DIRECT. Next comes a DIRECT no-resolve rule for
// the WireGuard exit's IP address, then the direct_domains entries.
TEST_F(Generator, RuleListOrder) {
  GenerateOptions options;
  options.proxy_udp = false;
  options.direct_domains = {"corp.example", "bad,domain"};
  options.custom_exit = wireguard_exit("162.159.192.1");
  options.warp_mode = WarpMode::ProxyOverWarp;
  const json::Value doc = generate({ss("a")}, options);
  const json::Value& rules = doc["rules"];
  ASSERT_GE(rules.size(), 8u);
  EXPECT_EQ(rules[0], "NETWORK,UDP,DIRECT");
  EXPECT_EQ(rules[1], "IP-CIDR,162.159.192.1/32,DIRECT,no-resolve");
  EXPECT_EQ(rules[2], "DOMAIN-SUFFIX,corp.example,DIRECT");
  // The last five rules are fixed: the ad REJECT, the two CN rule sets, private IPs direct, and a
  // final MATCH that goes to PROXY under ProxyOverWarp.
  const std::vector<std::string> tail(rules.end() - 5, rules.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"RULE-SET,geosite-category-ads-all,REJECT",
                                      "RULE-SET,geosite-cn,DIRECT", "RULE-SET,geoip-cn,DIRECT",
                                      "GEOIP,private,DIRECT,no-resolve", "MATCH,PROXY"}));
  EXPECT_NE(std::find(rules.begin(), rules.end(), "DOMAIN-SUFFIX,ip.sb,PROXY"), rules.end());
  // GLOBAL lists PROXY and DIRECT before the nodes.
  EXPECT_EQ(group(doc, "GLOBAL")["proxies"], json::Value({"PROXY", "DIRECT", "a"}));

  // With block_ads off the REJECT rule is gone, but the ads rule provider is still declared.
  options.block_ads = false;
  options.custom_exit.reset();
  const json::Value plain = generate({ss("a")}, options);
  EXPECT_EQ(std::count(plain["rules"].begin(), plain["rules"].end(),
                       "RULE-SET,geosite-category-ads-all,REJECT"),
            0);
  EXPECT_TRUE(plain["rule-providers"].contains("geosite-category-ads-all"));
}

// Each row sets a warp mode, with or without a second WireGuard account. It checks the proxy list,
// what the exit and the first node dial through, the single member of CUSTOM-EXIT, the final MATCH
// and whether PROXY-UDP exists. Unset and WarpOverProxy send the exit through PROXY-UDP when a
// tuic node is present, and through PROXY otherwise. ProxyOverWarp turns the chain around.
// WarpInWarp with two accounts makes the second exit the last hop; with one account it matches the
// over-proxy layout.
TEST_F(Generator, WarpModes) {
  struct Row {
    std::string name;
    std::optional<WarpMode> mode;
    bool second;
    std::vector<StandardNode> nodes;
    std::vector<std::string> proxies;
    std::string exit_dialer;  // "" = no dialer-proxy on CUSTOM-EXIT-NODE
    std::string node_dialer;  // "" = none on the first node
    std::string last_hop;
    std::string match;
    bool udp_group;
  };
  const std::vector<Row> rows = {
      {"over proxy",
       std::nullopt,
       false,
       {ss("v"), tuic("t")},
       {"v", "t", "CUSTOM-EXIT-NODE"},
       "PROXY-UDP",
       "",
       "CUSTOM-EXIT-NODE",
       "MATCH,CUSTOM-EXIT",
       true},
      {"over proxy, no udp",
       WarpMode::WarpOverProxy,
       false,
       {ss("v")},
       {"v", "CUSTOM-EXIT-NODE"},
       "PROXY",
       "",
       "CUSTOM-EXIT-NODE",
       "MATCH,CUSTOM-EXIT",
       false},
      {"proxy over warp",
       WarpMode::ProxyOverWarp,
       false,
       {ss("v"), tuic("t")},
       {"v", "t", "CUSTOM-EXIT-NODE"},
       "",
       "CUSTOM-EXIT-NODE",
       "CUSTOM-EXIT-NODE",
       "MATCH,PROXY",
       true},
      {"warp in warp",
       WarpMode::WarpInWarp,
       true,
       {tuic("t")},
       {"t", "CUSTOM-EXIT-NODE", "CUSTOM-EXIT-NODE-2"},
       "PROXY-UDP",
       "",
       "CUSTOM-EXIT-NODE-2",
       "MATCH,CUSTOM-EXIT",
       true},
      {"warp in warp, one account",
       WarpMode::WarpInWarp,
       false,
       {tuic("t")},
       {"t", "CUSTOM-EXIT-NODE"},
       "PROXY-UDP",
       "",
       "CUSTOM-EXIT-NODE",
       "MATCH,CUSTOM-EXIT",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GenerateOptions options;
    options.custom_exit = wireguard_exit();
    options.warp_mode = row.mode;
    if (row.second) options.custom_exit2 = wireguard_exit("wg2.example");
    const json::Value doc = generate(row.nodes, options);
    EXPECT_EQ(names_of(doc["proxies"]), row.proxies);
    // The first exit entry follows the nodes, so its index is the node count.
    const json::Value& exit = doc["proxies"][row.nodes.size()];
    EXPECT_EQ(exit.value("dialer-proxy", ""), row.exit_dialer);
    // The document must hold the real private key, even though the logs hide it.
    EXPECT_EQ(exit["private-key"], kPrivateKey);
    EXPECT_EQ(doc["proxies"][0].value("dialer-proxy", ""), row.node_dialer);
    EXPECT_EQ(group(doc, "CUSTOM-EXIT")["proxies"], json::Value({row.last_hop}));
    EXPECT_EQ(doc["rules"].back(), row.match);
    const std::vector<std::string> groups = names_of(doc["proxy-groups"]);
    EXPECT_EQ(std::count(groups.begin(), groups.end(), "PROXY-UDP"), row.udp_group ? 1 : 0);
    if (row.second) {
      // The second account's entry comes last and dials through the first exit.
      EXPECT_EQ(doc["proxies"].back()["dialer-proxy"], "CUSTOM-EXIT-NODE");
    }
  }
}

// A tuic node refused for port 0 must not appear in PROXY-UDP.
TEST_F(Generator, ProxyUdpListsOnlyAcceptedNodes) {
  GenerateOptions options;
  options.custom_exit = wireguard_exit();
  StandardNode refused = tuic("bad");
  refused.port = 0;
  const json::Value doc = generate({tuic("t"), refused}, options);
  EXPECT_EQ(group(doc, "PROXY-UDP")["proxies"], json::Value({"t"}));
}

// The exit entry is logged with its private key shown as "***", and no captured line may contain
// kPrivateKey.
TEST_F(Generator, WarpDumpHidesThePrivateKey) {
  testing::LogCapture logs;
  GenerateOptions options;
  options.custom_exit = wireguard_exit();
  (void)generate({tuic("t")}, options);
  EXPECT_TRUE(logs.contains("\"private-key\":\"***\""));
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.find(kPrivateKey), std::string::npos) << line;
  }
}

// A Socks exit becomes a socks5 entry with its credentials, dialing through PROXY, and the final
// rule goes to CUSTOM-EXIT.
TEST_F(Generator, HttpAndSocksExits) {
  GenerateOptions options;
  options.custom_exit = exits::CustomExit{};
  options.custom_exit->exit_type = exits::CustomExitType::Socks;
  options.custom_exit->server = "127.0.0.1";
  options.custom_exit->port = 1080;
  options.custom_exit->username = "u";
  options.custom_exit->password = "p";
  const json::Value doc = generate({ss("a")}, options);
  EXPECT_EQ(doc["proxies"][1], json::Value::parse(R"({"dialer-proxy":"PROXY",
      "name":"CUSTOM-EXIT-NODE","password":"p","port":1080,"server":"127.0.0.1",
      "type":"socks5","username":"u"})"));
  EXPECT_EQ(doc["rules"].back(), "MATCH,CUSTOM-EXIT");
}

// Trailing slashes on data_dir collapse to a single "/" before file names. Rule providers point at
// local mrs files under that directory, and geoip-cn.mrs is created there. geox-url holds four
// fixed download addresses.
TEST_F(Generator, RuleProvidersAndGeoxUrl) {
  GenerateOptions options;
  options.data_dir = (dir_.path() / "engine///").string();
  const json::Value doc = generate({ss("a")}, options);
  const std::string prefix = (dir_.path() / "engine").string() + "/";
  json::Value geoip = json::Value::parse(R"({"behavior":"ipcidr","format":"mrs","type":"file"})");
  geoip["path"] = prefix + "geoip-cn.mrs";
  EXPECT_EQ(doc["rule-providers"]["geoip-cn"], geoip);
  EXPECT_EQ(doc["rule-providers"]["geosite-cn"]["path"], prefix + "geosite-cn.mrs");
  const std::string base = "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/";
  EXPECT_EQ(doc["geox-url"], json::Value({{"asn", base + "GeoLite2-ASN.mmdb"},
                                          {"geoip", base + "geoip.dat"},
                                          {"geosite", base + "geosite.dat"},
                                          {"mmdb", base + "geoip.metadb"}}));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "engine" / "geoip-cn.mrs"));

  // Without data_dir, provider paths are relative, starting with "./".
  const json::Value bare = generate({ss("a")}, GenerateOptions{});
  EXPECT_EQ(bare["rule-providers"]["geosite-category-ads-all"]["path"],
            "./geosite-category-ads-all.mrs");
}

TEST_F(Generator, PreProxyListenerAndGroup) {
  testing::LogCapture logs;
  GenerateOptions options;
  options.pre_proxy_port = 7900;
  options.pre_proxy_nodes = {ss("p1"), ss("a"), ss("p2"), ss("p1")};
  const json::Value doc = generate({ss("a")}, options);
  EXPECT_EQ(names_of(doc["proxies"]), (std::vector<std::string>{"a", "p1", "p2"}));
  EXPECT_EQ(group(doc, "PreProxy-Auto")["proxies"], json::Value({"p1", "p2"}));
  EXPECT_EQ(group(doc, "PreProxy-Auto")["type"], "url-test");
  EXPECT_EQ(group(doc, "PROXY")["proxies"], json::Value({"a"}));
  EXPECT_EQ(doc["listeners"], json::Value::parse(R"([{"listen":"127.0.0.1","name":"preproxy-in",
      "port":7900,"proxy":"PreProxy-Auto","type":"mixed"}])"));
  EXPECT_TRUE(logs.contains("[MihomoGenerator] 跳过前置代理节点 a：名字与已有 proxy 重复"));

  // When a single pre-proxy node survives, because the empty-password q is refused, the listener
  // points at that node directly instead of at a group.
  options.pre_proxy_nodes = {ss("q", ""), ss("q")};
  EXPECT_EQ(generate({ss("a")}, options)["listeners"][0]["proxy"], "q");

  // An empty pre-proxy list drops the listener and logs that it was skipped.
  options.pre_proxy_nodes = {};
  logs.clear();
  EXPECT_FALSE(generate({ss("a")}, options).contains("listeners"));
  EXPECT_TRUE(logs.contains("[MihomoGenerator] 前置代理节点全部构建失败，跳过 preproxy-in"));

  // With every pre-proxy node and every subscription node refused, generation fails with an error
  // of its own rather than the usual no-node error.
  options.pre_proxy_nodes = {ss("p", "")};
  auto failed = generate_mihomo_config({{ss("x", "")}}, options, host_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "Generation error: 前置代理节点全部构建失败且无订阅节点，拒绝生成无效配置");
}

// Names and passwords that YAML could read as a boolean, null, a number, a mapping or a comment
// must come back as the same strings.
TEST_F(Generator, StringsThatLookLikeOtherTypesStayStrings) {
  const json::Value doc =
      generate({ss("true", "123"), ss("null", "0x1F"), ss("a: b", "#x")}, GenerateOptions{});
  EXPECT_EQ(names_of(doc["proxies"]), (std::vector<std::string>{"true", "null", "a: b"}));
  EXPECT_EQ(doc["proxies"][0]["password"], "123");
  EXPECT_EQ(doc["proxies"][1]["password"], "0x1F");
  EXPECT_EQ(doc["proxies"][2]["password"], "#x");
}

}  // namespace
}  // namespace quelt::config
