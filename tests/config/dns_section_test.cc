/*
 * Exercises build_mihomo_dns and the helpers around it. It takes an optional JSON DNS config, an
 * optional custom resolver URL, the run mode and an IPv6 switch, and returns an ordered DNS
 * section, a hosts map and a store-fake-ip flag. Resolved hosts come from a process-wide slot that
 * ResolvedHostsScope swaps in for one test and puts back. complete_fake_ip_filter and
 * pin_direct_domains work on a section already built, and pinning reads the filter completed
 * before it. The expected key lists show the section keeps insertion order, so key order is part
 * of what is tested.
 */
#include "config/dns_section.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/bootstrap_dns.h"
#include "foundation/process_slots.h"
#include "support/log_capture.h"

namespace quelt::config {
namespace {

using Strings = std::vector<std::string>;

// The two built-in domestic DoH resolvers, already pinned to DIRECT; kDohPair is them as a JSON
// array, which is what the built-in branch gives nameserver and each domestic policy key.
constexpr std::string_view kDoh1 = "https://223.5.5.5/dns-query#DIRECT";
constexpr std::string_view kDoh2 = "https://1.12.12.12/dns-query#DIRECT";
constexpr std::string_view kDohPair =
    R"(["https://223.5.5.5/dns-query#DIRECT","https://1.12.12.12/dns-query#DIRECT"])";
// The built-in bootstrap list as default-nameserver shows it when no plain-IP bootstrap entry is
// configured.
constexpr std::string_view kBuiltinBootstrap =
    R"(["223.5.5.5","119.29.29.29","1.1.1.1","8.8.8.8"])";

// Puts resolved hosts into the process-wide slot for one test.
class ResolvedHostsScope {
 public:
  explicit ResolvedHostsScope(ResolvedHostsMap hosts) {
    // Saves the slot's current map and installs the test's one under a single lock.
    auto guard = extra_hosts_slot().lock_plain();
    saved_ = guard->resolved;
    guard->resolved = std::move(hosts);
  }
  // Putting the saved map back keeps one test's resolved hosts out of the next; copying is deleted
  // so the restore runs once.
  ~ResolvedHostsScope() { extra_hosts_slot().lock_plain()->resolved = saved_; }
  ResolvedHostsScope(const ResolvedHostsScope&) = delete;
  ResolvedHostsScope& operator=(const ResolvedHostsScope&) = delete;

 private:
  ResolvedHostsMap saved_;
};

// fake_ip_range_v6 is fixed so tests can see when the v6 range is written; in these tests it
// appears whenever ipv6 is true.
DnsSectionResult build(std::optional<std::string> config, std::optional<std::string> url = {},
                       std::optional<RunMode> run_mode = {}, bool ipv6 = false) {
  return build_mihomo_dns(DnsInputs{.custom_url = std::move(url),
                                    .dns_config_json = std::move(config),
                                    .ipv6 = ipv6,
                                    .fake_ip_range_v6 = "fd00:1::/64",
                                    .run_mode = run_mode});
}

// A missing key reads as "<absent>", which no JSON text equals, so absence and an empty string
// stay apart.
std::string at(const json::OrderedValue& section, const std::string& key) {
  return section.contains(key) ? json::dump(section.at(key)) : "<absent>";
}

Strings keys_of(const json::OrderedValue& object) {
  Strings keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Only a JSON object whose enabled is the boolean true takes the config branch. Blank, unparsable,
// non-object, missing, string "true" and false all fall back to the built-in branch, seen here as
// the config's redir-host being ignored.
TEST(BuildMihomoDns, ChoosesTheDnsConfigBranchOnlyWhenEnabledIsTrue) {
  struct Row {
    std::optional<std::string> config;
    std::string mode;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "\"fake-ip\""},
      {"   ", "\"fake-ip\""},
      {"not json", "\"fake-ip\""},
      {R"(["enabled"])", "\"fake-ip\""},
      {R"({"mode":"redir-host"})", "\"fake-ip\""},
      {R"({"enabled":"true","mode":"redir-host"})", "\"fake-ip\""},
      {R"({"enabled":false,"mode":"redir-host"})", "\"fake-ip\""},
      {R"({"enabled":true,"mode":"redir-host"})", "\"redir-host\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config.value_or("<none>"));
    EXPECT_EQ(at(build(row.config).section, "enhanced-mode"), row.mode);
  }
}

TEST(BuildMihomoDns, BuiltInBranchWithCustomUrl) {
  testing::LogCapture logs;
  const ResolvedHostsScope hosts(ResolvedHostsMap{{"portal.campus.example", "10.9.0.1"}});
  // The URL is trimmed and its "#proxy" pin replaced, so it becomes the only nameserver pinned
  // DIRECT; in proxy-server-nameserver it follows the DoH pair.
  const DnsSectionResult result = build(std::nullopt, " tls://192.168.1.1:853#proxy ");
  const std::string custom = "\"tls://192.168.1.1:853#DIRECT\"";
  EXPECT_EQ(json::dump(result.section),
            std::string(R"({"enable":true,"ipv6":false,"enhanced-mode":"fake-ip",)") +
                R"("fake-ip-range":"198.18.0.0/16","default-nameserver":)" +
                std::string(kBuiltinBootstrap) + R"(,"nameserver":[)" + custom +
                R"(],"proxy-server-nameserver":[")" + std::string(kDoh1) + R"(",")" +
                std::string(kDoh2) + R"(",)" + custom + R"(],"nameserver-policy":{)" +
                R"("rule-set:geosite-cn":)" + std::string(kDohPair) + R"(,"+.cn":)" +
                std::string(kDohPair) + R"(,"+.lan":)" + std::string(kDohPair) + R"(,"+.local":)" +
                std::string(kDohPair) + R"(,"+.arpa":)" + std::string(kDohPair) +
                R"(,"+.home.arpa":)" + std::string(kDohPair) + R"(,"+.internal":)" +
                std::string(kDohPair) + "}}");
  // With no config, hosts equals the resolved map from the slot.
  EXPECT_EQ(result.hosts,
            (std::map<std::string, std::string>{{"portal.campus.example", "10.9.0.1"}}));
  EXPECT_TRUE(result.store_fake_ip);
  // The log shows the URL trimmed but still with its original pin.
  EXPECT_EQ(logs.lines(),
            Strings{"INFO proxy_config::mihomo: [MihomoGenerator] 用户自定义 DNS 独占 "
                    "nameserver: tls://192.168.1.1:853#proxy"});
}

TEST(BuildMihomoDns, BuiltInBranchModesAndCustomUrlForms) {
  testing::LogCapture logs;
  // RedirHostTun picks redir-host, and ipv6 adds fake-ip-range-v6 even outside fake-ip mode. With
  // no custom URL, nameserver is the DoH pair, and hosts is unset here rather than an empty map.
  DnsSectionResult result = build(std::nullopt, std::nullopt, RunMode::RedirHostTun, true);
  EXPECT_EQ(at(result.section, "enhanced-mode"), "\"redir-host\"");
  EXPECT_EQ(at(result.section, "ipv6"), "true");
  EXPECT_EQ(at(result.section, "fake-ip-range-v6"), "\"fd00:1::/64\"");
  EXPECT_EQ(at(result.section, "nameserver"), kDohPair);
  EXPECT_EQ(result.hosts, std::nullopt);

  result = build(std::nullopt, std::nullopt, RunMode::FakeIpMix);
  EXPECT_EQ(at(result.section, "enhanced-mode"), "\"fake-ip\"");
  EXPECT_EQ(at(result.section, "fake-ip-range-v6"), "<absent>");

  // A URL that pins to nothing counts as no custom URL.
  result = build(std::nullopt, "  #proxy");
  // "  #proxy" pins to an empty text, as PinServers shows for "#Proxy", so both lists keep the DoH
  // pair and nothing is logged.
  EXPECT_EQ(at(result.section, "nameserver"), kDohPair);
  EXPECT_EQ(at(result.section, "proxy-server-nameserver"), kDohPair);
  EXPECT_TRUE(logs.lines().empty());

  // The log shows the URL redacted.
  result = build(std::nullopt, "https://dns.example/dns-query?token=abc");
  // The config keeps the full URL; only the log line masks the token value.
  EXPECT_EQ(at(result.section, "nameserver"),
            R"(["https://dns.example/dns-query?token=abc#DIRECT"])");
  EXPECT_EQ(logs.lines(),
            Strings{"INFO proxy_config::mihomo: [MihomoGenerator] 用户自定义 DNS 独占 "
                    "nameserver: https://dns.example/dns-query?token=<redacted>"});
}

TEST(BuildMihomoDns, DnsConfigBranchSortsUpstreams) {
  testing::LogCapture logs;
  const ResolvedHostsScope resolved(
      ResolvedHostsMap{{"nas.example", "10.0.0.99"}, {"wiki.example", "10.0.0.7"}});
  const std::string config = R"({
    "enabled": true,
    "servers": [
      {"address": "10.0.0.2", "port": 53},
      {"address": "dns.foreign.example", "proto": "https", "port": 8443},
      {"address": "doh.custom.example", "proto": "https"},
      {"address": "10.1.1.1#Proxy", "group": "fallback"},
      {"address": "10.1.1.1#", "group": "fallback"},
      {"address": "#Proxy", "group": "fallback"},
      {"address": "223.5.5.5", "proto": "tls"},
      {"address": "9.9.9.9", "enabled": false},
      {"address": "", "port": 53},
      {"address": "192.0.2.53", "group": "default"},
      {"address": "tls://1.1.1.1", "group": "default-nameserver"},
      {"address": "8.8.8.8", "proto": "quic", "port": -1},
      {"address": "1.1.1.1", "proto": "tcp", "port": 53, "group": "other"},
      "not an object"
    ],
    "nameserver_policy": [
      {"pattern": "+.cn", "server": "x"},
      {"pattern": "+.corp.example", "server": "10.0.0.53"},
      {"pattern": "geosite:gfw", "server": "tls://8.8.8.8#PROXY"},
      {"pattern": "+.corp.example", "server": "10.0.0.54"},
      {"pattern": "+.empty.example", "server": "#x"},
      {"pattern": "", "server": "10.0.0.55"}
    ],
    "fakeip_filter": ["*.corp.example", 5, "printer.office.example"],
    "proxy_server_nameservers": ["tls://10.0.0.9", ""],
    "hosts": [{"domain": "nas.example", "ip": "10.0.0.8"}, {"domain": "", "ip": "10.0.0.1"},
              {"domain": "printer.example", "ip": "10.0.0.9"}],
    "store_fakeip": "no"
  })";
  const DnsSectionResult result =
      build(config, "https://doh.custom.example/dns-query", RunMode::FakeIpTun, true);
  const json::OrderedValue& section = result.section;
  // fake-ip-range-v6 comes from ipv6; fallback and fallback-filter sit right after nameserver and
  // appear only when fallback has entries.
  EXPECT_EQ(keys_of(section),
            (Strings{"enable", "ipv6", "enhanced-mode", "fake-ip-range", "fake-ip-range-v6",
                     "nameserver", "fallback", "fallback-filter", "default-nameserver",
                     "proxy-server-nameserver", "nameserver-policy", "fake-ip-filter"}));
  EXPECT_EQ(at(section, "enhanced-mode"), "\"fake-ip\"");
  EXPECT_EQ(at(section, "fake-ip-range"), "\"198.18.0.0/16\"");
  // Nameserver order: the custom URL, then the DoH pair, then domestic servers in config order.
  const std::string nameservers = R"(["https://doh.custom.example/dns-query#DIRECT",")" +
                                  std::string(kDoh1) + R"(",")" + std::string(kDoh2) +
                                  R"(","10.0.0.2:53#DIRECT","tls://223.5.5.5#DIRECT"])";
  EXPECT_EQ(at(section, "nameserver"), nameservers);
  EXPECT_EQ(at(section, "fallback"),
            R"(["10.1.1.1#Proxy","10.1.1.1#RULES","https://dns.foreign.example/dns-query#RULES",)"
            R"("quic://8.8.8.8#RULES","tcp://1.1.1.1:53#RULES"])");
  EXPECT_EQ(at(section.at("fallback-filter"), "geoip"), "true");
  EXPECT_EQ(at(section.at("fallback-filter"), "geoip-code"), "\"CN\"");
  // The config gives no filter lists, so 12 and 11 are the built-in list sizes, and geoip
  // filtering is on by default.
  EXPECT_EQ(section.at("fallback-filter").at("ipcidr").size(), 12u);
  EXPECT_EQ(section.at("fallback-filter").at("domain").size(), 11u);
  EXPECT_EQ(at(section, "default-nameserver"), R"(["192.0.2.53"])");
  // Domestic-first order: the DoH pair, then the user's proxy_server_nameservers pinned DIRECT
  // with the empty one dropped, then nameserver entries not yet listed.
  EXPECT_EQ(at(section, "proxy-server-nameserver"),
            R"([")" + std::string(kDoh1) + R"(",")" + std::string(kDoh2) +
                R"(","tls://10.0.0.9#DIRECT","https://doh.custom.example/dns-query#DIRECT",)"
                R"("10.0.0.2:53#DIRECT","tls://223.5.5.5#DIRECT"])");
  const json::OrderedValue& policy = section.at("nameserver-policy");
  // User patterns come first in their own order. The later "+.corp.example" replaces the earlier
  // one, and an empty pattern or a server that pins to nothing ("#x") drops the entry. "+.cn"
  // keeps its place but, like the built-in keys, maps to the full nameserver list.
  EXPECT_EQ(keys_of(policy),
            (Strings{"+.cn", "+.corp.example", "geosite:gfw", "rule-set:geosite-cn", "+.lan",
                     "+.local", "+.arpa", "+.home.arpa", "+.internal"}));
  EXPECT_EQ(at(policy, "+.cn"), nameservers);
  EXPECT_EQ(at(policy, "+.internal"), nameservers);
  EXPECT_EQ(at(policy, "+.corp.example"), R"(["10.0.0.54#DIRECT"])");
  EXPECT_EQ(at(policy, "geosite:gfw"), R"(["tls://8.8.8.8#PROXY"])");
  // The number 5 isn't a string and is dropped.
  EXPECT_EQ(at(section, "fake-ip-filter"), R"(["*.corp.example","printer.office.example"])");
  // Resolved hosts win over configured ones (nas.example), an empty domain is dropped, and the map
  // is sorted by domain.
  EXPECT_EQ(result.hosts, (std::map<std::string, std::string>{{"nas.example", "10.0.0.99"},
                                                              {"printer.example", "10.0.0.9"},
                                                              {"wiki.example", "10.0.0.7"}}));
  // A store_fakeip that isn't a boolean leaves the flag true.
  EXPECT_TRUE(result.store_fake_ip);
  // moved=3 counts the foreign servers taken out of nameserver; with the two fallback-group
  // entries that makes fallback_total=5.
  EXPECT_EQ(
      logs.lines(),
      (Strings{
          "INFO proxy_config::mihomo: [MihomoGenerator] 境外 DNS 上游已从 nameserver 移入 "
          "fallback moved=3 fallback_total=5",
          "WARN proxy_config::generator: default-nameserver 丢弃 1 条非纯 IP（scheme: tls）—— "
          "内核会因此拒绝整份配置",
          "DEBUG proxy_config::mihomo: mihomo DNS 分支决策 domestic_doh_count=5 custom_count=6 "
          "fakeip_filter_entries=2 has_store_fakeip=true",
          "INFO proxy_config::mihomo: [MihomoGenerator] build_mihomo_dns 来自 DnsConfig: "
          "mode=fake-ip ns=5 fb=5 policy=true hosts=3 filter=true store_fakeip=true",
      }));
}

TEST(BuildMihomoDns, DnsConfigBranchSwitches) {
  struct Row {
    std::string config;
    std::optional<RunMode> run_mode;
    std::string key;
    std::string expected;
  };
  // A single foreign server, enough to create fallback.
  const std::string foreign = R"("servers":[{"address":"9.9.9.9"}])";
  // The config's mode beats the run mode; without one, the run mode or fake-ip decides, and an
  // empty mode passes through as "". fakeip_range overrides the v4 range. With no servers there is
  // the DoH pair, no fallback, the built-in bootstrap and no filter. fallback_geoip false drops
  // fallback-filter. proxy_dns_domestic_first false puts the user's proxy servers before the DoH
  // pair. IPv6 servers are bracketed before the port.
  const std::vector<Row> rows = {
      {R"({"enabled":true,"mode":"redir-host"})", RunMode::FakeIpTun, "enhanced-mode",
       "\"redir-host\""},
      {R"({"enabled":true})", std::nullopt, "enhanced-mode", "\"fake-ip\""},
      {R"({"enabled":true})", RunMode::RedirHostMix, "enhanced-mode", "\"redir-host\""},
      {R"({"enabled":true,"mode":""})", std::nullopt, "enhanced-mode", "\"\""},
      {R"({"enabled":true,"fakeip_range":"198.19.0.0/16"})", std::nullopt, "fake-ip-range",
       "\"198.19.0.0/16\""},
      {R"({"enabled":true})", std::nullopt, "nameserver", std::string(kDohPair)},
      {R"({"enabled":true})", std::nullopt, "fallback", "<absent>"},
      {R"({"enabled":true,"fallback_geoip":false})", std::nullopt, "fallback-filter", "<absent>"},
      {R"({"enabled":true})", std::nullopt, "default-nameserver", std::string(kBuiltinBootstrap)},
      {R"({"enabled":true})", std::nullopt, "fake-ip-filter", "<absent>"},
      {R"({"enabled":true,)" + foreign + "}", std::nullopt, "fallback", R"(["9.9.9.9#RULES"])"},
      {R"({"enabled":true,"fallback_geoip":false,)" + foreign + "}", std::nullopt,
       "fallback-filter", "<absent>"},
      {R"({"enabled":true,"proxy_dns_domestic_first":false,"proxy_server_nameservers":["tls://10.0.0.9"]})",
       std::nullopt, "proxy-server-nameserver",
       R"(["tls://10.0.0.9#DIRECT",")" + std::string(kDoh1) + R"(",")" + std::string(kDoh2) +
           R"("])"},
      {R"({"enabled":true,"proxy_dns_domestic_first":false})", std::nullopt,
       "proxy-server-nameserver", std::string(kDohPair)},
      {R"({"enabled":true,"servers":[{"address":"[fd00::53]","port":53},{"address":"fd00::54"}]})",
       std::nullopt, "nameserver",
       R"([")" + std::string(kDoh1) + R"(",")" + std::string(kDoh2) +
           R"(","[fd00::53]:53#DIRECT","[fd00::54]#DIRECT"])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config + " " + row.key);
    EXPECT_EQ(at(build(row.config, std::nullopt, row.run_mode).section, row.key), row.expected);
  }
  // An explicit boolean false turns store_fake_ip off.
  EXPECT_FALSE(build(R"({"enabled":true,"store_fakeip":false})").store_fake_ip);
}

TEST(PinServers, PinDirectAndOutbound) {
  // pin_direct replaces any pin with "#DIRECT". pin_outbound keeps the text after the first "#",
  // trimmed, when it isn't empty, and otherwise uses "#RULES". A bare IPv6 address gets brackets,
  // and an entry with no host before "#" gives an empty text for both.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      // input, pin_direct, pin_outbound
      {"fd00::53", "[fd00::53]#DIRECT", "[fd00::53]#RULES"},
      {"tls://[fd00::53]:853", "tls://[fd00::53]:853#DIRECT", "tls://[fd00::53]:853#RULES"},
      {" 10.1.1.1 # Proxy ", "10.1.1.1#DIRECT", "10.1.1.1#Proxy"},
      {"10.1.1.1#", "10.1.1.1#DIRECT", "10.1.1.1#RULES"},
      {"10.1.1.1#a#b", "10.1.1.1#DIRECT", "10.1.1.1#a#b"},
      {"#Proxy", "", ""},
      {"   ", "", ""},
  };
  for (const auto& [input, direct, outbound] : rows) {
    SCOPED_TRACE(input);
    EXPECT_EQ(pin_direct(input), direct);
    EXPECT_EQ(pin_outbound(input), outbound);
  }
}

TEST(IsDomesticResolver, TableAndPrivateAddresses) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"https://192.168.1.1/dns-query", true},
      {"[fe80::1]:53", true},
      {"[::1]", true},
      {"fd12::1", true},
      {"tls://DNS.AliDNS.com:853#PROXY", true},
      {"223.5.5.5", true},
      {"10.0.0.1:53", true},
      {"127.0.0.53", true},
      {"169.254.1.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"10.0.0.1:abc", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"dns.google", false},
      {"", false},
  };
  for (const auto& [server, expected] : rows) {
    SCOPED_TRACE(server);
    EXPECT_EQ(is_domestic_resolver(server), expected);
  }
}

TEST(NormalizeDirectDomains, KeepsPlainDomainsOnce) {
  const std::string long_domain = std::string(250, 'a') + ".com";
  const std::string long_label = std::string(64, 'a') + ".com";
  // Kept names lose "+." prefixes and a trailing dot and are lower-cased, so "+.+.Example.COM."
  // becomes example.com and "Other.org" repeats other.org. Dropped: IP addresses, .lan, .home.arpa
  // and .internal names, empty labels, the 254-character name, the 64-character label, wildcards,
  // single labels, and names with commas, whitespace or "@".
  const Strings direct = {"+.+.Example.COM.",
                          "*.api.example.com",
                          "printer.lan",
                          "nas.home.arpa",
                          "10.0.0.1",
                          "::1",
                          "a..b.com",
                          long_domain,
                          long_label,
                          "*.wild.*",
                          "localhost",
                          "no-dot",
                          "a,b.com",
                          "tab\t.com",
                          "sp ace.com",
                          "user@host.com",
                          "other.org",
                          "Other.org",
                          "  ",
                          "x.internal"};
  // Filter entries follow the direct ones in the result; sub.other.org is left out because
  // other.org is already kept, and WORKGROUP and time.*.com don't qualify.
  const Strings filter = {"*.lan",         "msftconnecttest.com", "+.xboxlive.com",
                          "sub.other.org", "WORKGROUP",           "time.*.com"};
  EXPECT_EQ(normalize_direct_domains(direct, filter),
            (Strings{"example.com", "other.org", "msftconnecttest.com", "xboxlive.com"}));
}

TEST(CompleteFakeIpFilter, AddsBuiltInEntriesAndDirectDomains) {
  json::OrderedValue section =
      build(R"({"enabled":true,"fakeip_filter":["*.lan","corp.example"]})").section;
  complete_fake_ip_filter(section, Strings{" direct.example ", "+.plus.example", "*.star.example",
                                           "*.lan", "", "a,b.example", "ctl\x01.example"});
  const json::OrderedValue& filter = section.at("fake-ip-filter");
  // 27 built-in entries, starting with "*.lan" and ending with WORKGROUP, come before the user's;
  // the user's "*.lan" merges into the built-in one.
  ASSERT_EQ(filter.size(), 27u + 4u);
  EXPECT_EQ(filter.at(0), "*.lan");
  EXPECT_EQ(filter.at(26), "WORKGROUP");
  // Direct domains get "+." unless they already start with "+." or "*."; the repeated "*.lan", the
  // empty entry and those with a comma or control byte are dropped.
  EXPECT_EQ(json::dump(json::OrderedValue(
                std::vector<json::OrderedValue>(filter.begin() + 27, filter.end()))),
            R"(["corp.example","+.direct.example","+.plus.example","*.star.example"])");
  std::size_t wildcards = 0;
  for (const auto& entry : filter)
    wildcards += entry.get<std::string>().find('*') != std::string::npos;
  // 20 wildcard entries come from the built-in list and one from "*.star.example".
  EXPECT_EQ(wildcards, 20u + 1u);

  json::OrderedValue redir =
      build(R"({"enabled":true,"mode":"redir-host","fakeip_filter":["x.example"]})").section;
  // In redir-host mode the filter is left as configured.
  complete_fake_ip_filter(redir, Strings{"direct.example"});
  EXPECT_EQ(at(redir, "fake-ip-filter"), R"(["x.example"])");
}

TEST(PinDirectDomains, PinsDirectDomainsAndWildcardsWithoutOverwriting) {
  testing::LogCapture logs;
  const std::string config = R"({"enabled":true,"servers":[{"address":"9.9.9.9"}],
      "nameserver_policy":[{"pattern":"+.user.example","server":"tls://9.9.9.9#PROXY"}],
      "fakeip_filter":["filter.example","*.x.example"]})";
  json::OrderedValue section = build(config).section;
  const Strings direct = {"user.example", "Direct.Example", "sub.direct.example"};
  complete_fake_ip_filter(section, direct);
  // Clearing drops the lines logged while building and completing, so only pin_direct_domains's
  // line is checked.
  logs.clear();
  pin_direct_domains(section, direct);
  const json::OrderedValue& policy = section.at("nameserver-policy");
  const std::string pinned = R"([")" + std::string(kDoh1) + R"(",")" + std::string(kDoh2) + R"("])";
  // An existing key keeps its value. New keys map to the DoH pair, which here is also the whole
  // nameserver list, and "Direct.Example" is lower-cased into "+.direct.example".
  EXPECT_EQ(at(policy, "+.user.example"), R"(["tls://9.9.9.9#PROXY"])");
  EXPECT_EQ(at(policy, "+.direct.example"), pinned);
  EXPECT_EQ(at(policy, "+.cn"), pinned);
  // Plain domains of the completed filter, built-in ones included.
  EXPECT_EQ(at(policy, "+.filter.example"), pinned);
  EXPECT_EQ(at(policy, "+.msftconnecttest.com"), pinned);
  EXPECT_EQ(at(policy, "+.stun.playstation.net"), pinned);
  EXPECT_EQ(at(policy, "time.*.com"), pinned);
  EXPECT_EQ(at(policy, "+.stun.*.*"), pinned);
  // A "*." entry of the filter counts as its bare domain; only the built-in
  // wildcards become keys of their own.
  EXPECT_EQ(at(policy, "+.battle.net"), pinned);
  EXPECT_EQ(at(policy, "+.x.example"), pinned);
  EXPECT_EQ(at(policy, "*.x.example"), "<absent>");
  EXPECT_EQ(at(policy, "+.WORKGROUP"), "<absent>");
  // sub.direct.example is covered by direct.example and WORKGROUP is a single label, so neither
  // gets a key.
  EXPECT_EQ(at(policy, "+.sub.direct.example"), "<absent>");
  // 1 user key, 7 domestic keys, 15 more domains (16 pinned, one already a
  // user key), 20 wildcards.
  EXPECT_EQ(policy.size(), 43u);
  EXPECT_EQ(logs.lines(),
            Strings{"INFO proxy_config::mihomo: [MihomoGenerator] 直连域名已钉进 nameserver-policy "
                    "pinned=16 wildcards=20 policy_total=43"});
}

TEST(PinDirectDomains, DoesNothingWithoutFallback) {
  // With no config there are no foreign servers and so no fallback, and pinning leaves the seven
  // built-in policy keys as they are.
  json::OrderedValue section = build(std::nullopt).section;
  complete_fake_ip_filter(section, Strings{"direct.example"});
  pin_direct_domains(section, Strings{"direct.example"});
  EXPECT_EQ(keys_of(section.at("nameserver-policy")),
            (Strings{"rule-set:geosite-cn", "+.cn", "+.lan", "+.local", "+.arpa", "+.home.arpa",
                     "+.internal"}));
}

TEST(PushUnique, DropsEmptyAndRepeatedTexts) {
  // Matching is exact and case-sensitive, so "A" is added after "a".
  Strings list = {"a"};
  push_unique(list, "b");
  push_unique(list, "a");
  push_unique(list, "");
  push_unique(list, "A");
  EXPECT_EQ(list, (Strings{"a", "b", "A"}));
}

}  // namespace
}  // namespace quelt::config
