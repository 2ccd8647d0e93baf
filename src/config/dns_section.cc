/*
 * Builds the mihomo dns section and its hosts map. build_mihomo_dns uses the operator's DNS
 * configuration JSON only when it parses to an object with enabled true; otherwise it uses a
 * built-in section of pinned DoH resolvers. Both paths add hosts from engine_resolved_hosts.
 * complete_fake_ip_filter and pin_direct_domains amend an already built section in place. Server
 * texts are tagged through pin_direct and pin_outbound and collected through push_unique, which
 * discards empty and repeated texts.
 */
#include "config/dns_section.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "config/bootstrap_dns.h"
#include "config/ip_text.h"
#include "foundation/process_slots.h"
#include "foundation/redact.h"
#include "platform/ascii_text.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt::config {
namespace {

constexpr std::string_view kTarget = "proxy_config::mihomo";

constexpr std::string_view kDefaultFakeIpRange = "198.18.0.0/16";

// Two public DoH resolvers of the domestic table, pinned DIRECT.
constexpr std::array<std::string_view, 2> kDohPair = {"https://223.5.5.5/dns-query#DIRECT",
                                                      "https://1.12.12.12/dns-query#DIRECT"};

// Names served by the domestic resolvers.
constexpr std::array<std::string_view, 7> kDomesticPolicyKeys = {
    "rule-set:geosite-cn", "+.cn", "+.lan", "+.local", "+.arpa", "+.home.arpa", "+.internal"};

// Public resolvers that answer domestic names correctly (lower case).
constexpr std::array<std::string_view, 16> kDomesticResolvers = {
    "223.5.5.5",       "223.6.6.6",    "119.29.29.29",   "119.28.28.28",
    "1.12.12.12",      "120.53.53.53", "180.76.76.76",   "114.114.114.114",
    "114.114.115.115", "180.184.1.1",  "dns.alidns.com", "doh.pub",
    "dot.pub",         "sm2.doh.pub",  "doh.360.cn",     "dot.360.cn"};

// Answers that poisoned resolvers are known to give, and names whose
// domestic answers are known to be forged.
constexpr std::array<std::string_view, 12> kFallbackIpCidr = {
    "240.0.0.0/4",       "0.0.0.0/32",      "127.0.0.1/32",    "169.254.0.0/16",
    "243.185.187.39/32", "46.82.174.68/32", "37.61.54.158/32", "93.46.8.89/32",
    "59.24.3.173/32",    "203.98.7.65/32",  "8.7.198.45/32",   "78.16.49.15/32"};
constexpr std::array<std::string_view, 11> kFallbackDomains = {
    "+.google.com",   "+.googleapis.com", "+.gstatic.com", "+.youtube.com",
    "+.facebook.com", "+.instagram.com",  "+.twitter.com", "+.telegram.org",
    "+.github.com",   "+.wikipedia.org",  "+.whatsapp.com"};

// Names whose addresses must stay real: local names, time servers, STUN,
// connectivity checks, game networks, an app store, a local login service,
// a video CDN and an image search.
constexpr std::array<std::string_view, 27> kBuiltinFakeIpFilter = {
    "*.lan",
    "*.local",
    "*.localhost",
    "*.arpa",
    "*.home.arpa",
    "time.*.com",
    "time.*.gov",
    "ntp.*.com",
    "*.msftconnecttest.com",
    "*.msftncsi.com",
    "msftconnecttest.com",
    "msftncsi.com",
    "+.xboxlive.com",
    "*.battlenet.com.cn",
    "*.battle.net",
    "+.stun.*.*",
    "+.stun.*.*.*",
    "+.stun.*.*.*.*",
    "+.stun.*.*.*.*.*",
    "*.nintendo.net",
    "+.stun.playstation.net",
    "*.market.xiaomi.com",
    "localhost.ptlogin2.qq.com",
    "*.mcdn.bilivideo.cn",
    "lens.l.google.com",
    "*.square-enix.com",
    "WORKGROUP",
};

constexpr std::array<std::string_view, 6> kLocalSuffixes = {"lan",  "local",    "localhost",
                                                            "arpa", "internal", "home.arpa"};

// These are the limits normalized_domain enforces: 253 bytes overall and 63 bytes per
// dot-separated label.
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

using StringList = std::vector<std::string>;
using Hosts = std::map<std::string, std::string>;

StringList doh_pair() { return {kDohPair.begin(), kDohPair.end()}; }

json::OrderedValue string_array(const StringList& list) {
  json::OrderedValue array = json::OrderedValue::array();
  for (const std::string& item : list) array.push_back(item);
  return array;
}

// The text elements of `section[key]` when it is a list.
StringList text_elements(const json::OrderedValue& section, std::string_view key) {
  // Non-text elements are skipped, and a missing or non-list member gives an empty list.
  StringList out;
  const auto found = section.find(key);
  if (found == section.end() || !found->is_array()) return out;
  for (const auto& element : *found) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// The result points into `object`, so it is valid only while that value lives; nullptr when the
// member is absent or not a string.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = json::member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const std::string* non_empty_text_member(const json::Value& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// True unless the member is the boolean false.
bool not_false(const json::Value& object, std::string_view key) {
  // A missing member, a string "false" and the number 0 therefore all count as true.
  const json::Value* value = json::member(object, key);
  return value == nullptr || !value->is_boolean() || value->get<bool>();
}

// Whatever json::non_negative_integer makes of the "port" member; server_url appends a port only
// when this has a value.
std::optional<std::uint64_t> port_member(const json::Value& object) {
  return json::non_negative_integer(json::member(object, "port"));
}

// Each listed RunMode maps to one of two engine modes; the final return covers a value outside the
// listed enumerators.
std::string_view enhanced_mode_of(RunMode mode) {
  switch (mode) {
    case RunMode::FakeIp:
    case RunMode::FakeIpTun:
    case RunMode::FakeIpMix:
      return "fake-ip";
    case RunMode::RedirHost:
    case RunMode::RedirHostTun:
    case RunMode::RedirHostMix:
      return "redir-host";
  }
  return "fake-ip";
}

// The text before the first "#", trimmed, with a bare IPv6 address put in
// brackets so that the "#outbound" suffix cannot be read as part of it.
std::string server_part(std::string_view text) {
  const std::string_view server = unicode::trim(text.substr(0, text.find('#')));
  if (!server.empty() && !server.starts_with('[') && server.find("://") == std::string_view::npos &&
      parse_ipv6(server)) {
    return fmt::format("[{}]", server);
  }
  return std::string(server);
}

// The custom DNS URL when it names a server: a URL that pins to nothing
// ("#…") would give the engine an empty nameserver, so it counts as none.
std::optional<std::string> usable_custom_url(const std::optional<std::string>& url) {
  // A URL that is only blanks or starts with "#" yields nothing, so the caller falls back to the
  // built-in resolvers.
  if (!url) return std::nullopt;
  const std::string_view trimmed = unicode::trim(*url);
  if (trimmed.empty() || pin_direct(trimmed).empty()) return std::nullopt;
  return std::string(trimmed);
}

// Copies the engine's resolved hosts into a std::map keyed by domain.
Hosts resolved_hosts() {
  const ResolvedHostsMap resolved = engine_resolved_hosts();
  return Hosts(resolved.begin(), resolved.end());
}

// Every domestic key gets its own copy of the same server list.
json::OrderedValue domestic_policy(const StringList& servers) {
  json::OrderedValue policy = json::OrderedValue::object();
  for (std::string_view key : kDomesticPolicyKeys) policy[std::string(key)] = string_array(servers);
  return policy;
}

// This fixed fallback-filter is used by config_branch when fallback resolvers exist and
// fallback_geoip is not false; it is the same on every call.
json::OrderedValue fallback_filter() {
  json::OrderedValue filter = json::OrderedValue::object();
  filter["geoip"] = true;
  filter["geoip-code"] = "CN";
  filter["ipcidr"] = string_array({kFallbackIpCidr.begin(), kFallbackIpCidr.end()});
  filter["domain"] = string_array({kFallbackDomains.begin(), kFallbackDomains.end()});
  return filter;
}

// This section is used when no enabled DNS configuration is given. default-nameserver is always
// the built-in bootstrap list, and the domestic policy keys always use the DoH pair, even when a
// custom URL replaces the nameserver list. The custom URL is also appended to
// proxy-server-nameserver, after the DoH pair.
DnsSectionResult builtin_branch(const DnsInputs& inputs) {
  const std::optional<std::string> custom = usable_custom_url(inputs.custom_url);
  if (custom) {
    log::info(kTarget, fmt::format("[MihomoGenerator] 用户自定义 DNS 独占 nameserver: {}",
                                   redact_sensitive(*custom).view()));
  }
  // The custom URL replaces the domestic resolvers entirely.
  const StringList nameservers = custom ? StringList{pin_direct(*custom)} : doh_pair();
  StringList proxy_servers = doh_pair();
  if (custom) push_unique(proxy_servers, pin_direct(*custom));

  DnsSectionResult result;
  json::OrderedValue& section = result.section;
  section = json::OrderedValue::object();
  section["enable"] = true;
  section["ipv6"] = inputs.ipv6;
  // Without a run mode the section defaults to fake-ip.
  section["enhanced-mode"] = inputs.run_mode ? enhanced_mode_of(*inputs.run_mode) : "fake-ip";
  section["fake-ip-range"] = kDefaultFakeIpRange;
  if (inputs.ipv6) section["fake-ip-range-v6"] = inputs.fake_ip_range_v6;
  section["default-nameserver"] =
      string_array({kBuiltinBootstrapDns.begin(), kBuiltinBootstrapDns.end()});
  section["nameserver"] = string_array(nameservers);
  section["proxy-server-nameserver"] = string_array(proxy_servers);
  section["nameserver-policy"] = domestic_policy(doh_pair());
  // The hosts member is set only when the engine has recorded hosts.
  if (Hosts hosts = resolved_hosts(); !hosts.empty()) result.hosts = std::move(hosts);
  result.store_fake_ip = true;
  return result;
}

// The server URL of one `servers` entry in the engine's syntax.
std::string server_url(const std::string& address, const std::string& proto,
                       std::optional<std::uint64_t> port) {
  const std::string port_suffix = port ? fmt::format(":{}", *port) : std::string();
  if (proto == "https") return fmt::format("https://{}/dns-query", address);
  if (proto == "tls" || proto == "tcp" || proto == "quic") {
    return fmt::format("{}://{}{}", proto, address, port_suffix);
  }
  return address + port_suffix;
}

// Builds the section from the operator's DNS configuration. Each enabled server with an address
// becomes a URL and is sorted by its "group" into fallback, bootstrap ("default" or
// "default-nameserver") or nameserver candidates. Candidates naming a domestic or private resolver
// join the nameserver list after the custom URL and the DoH pair. The others are pinned to an
// outbound and moved to fallback.
DnsSectionResult config_branch(const DnsInputs& inputs, const json::Value& config) {
  std::string mode;
  // A "mode" text is taken verbatim, without any check, and overrides the run mode.
  if (const std::string* text = text_member(config, "mode")) {
    mode = *text;
  } else {
    mode = inputs.run_mode ? enhanced_mode_of(*inputs.run_mode) : "fake-ip";
  }
  const std::string* range_text = text_member(config, "fakeip_range");
  const std::string fake_ip_range = range_text ? *range_text : std::string(kDefaultFakeIpRange);

  StringList fallback;
  StringList bootstrap_candidates;
  StringList nameserver_candidates;
  if (const json::Value* servers = json::member(config, "servers");
      servers && servers->is_array()) {
    for (const json::Value& server : *servers) {
      // Non-object entries and servers whose "enabled" is false are skipped; any other "enabled"
      // value keeps the server.
      if (!server.is_object() || !not_false(server, "enabled")) continue;
      const std::string* address = non_empty_text_member(server, "address");
      if (address == nullptr) continue;
      const std::string* proto = text_member(server, "proto");
      // A missing proto is treated as udp, which gives the bare address with an optional port.
      const std::string url = server_url(*address, proto ? *proto : "udp", port_member(server));
      const std::string* group = text_member(server, "group");
      if (group != nullptr && *group == "fallback") {
        // An address that pins to nothing ("#…") would be an empty
        // nameserver for the engine.
        if (std::string pinned = pin_outbound(url); !pinned.empty()) {
          fallback.push_back(std::move(pinned));
        }
      } else if (group != nullptr && (*group == "default" || *group == "default-nameserver")) {
        bootstrap_candidates.push_back(url);
      } else {
        nameserver_candidates.push_back(url);
      }
    }
  }

  const std::optional<std::string> custom = usable_custom_url(inputs.custom_url);
  // Exact copies of the trimmed custom URL are dropped before sorting, since the custom server is
  // placed first in the nameserver list below.
  if (custom) std::erase(nameserver_candidates, *custom);

  StringList domestic;
  StringList foreign;
  for (const std::string& candidate : nameserver_candidates) {
    // Candidates come from server_url, so a blank one can only come from an address made of
    // blanks.
    const std::string_view trimmed = unicode::trim(candidate);
    if (trimmed.empty()) continue;
    // A server in the domestic table or at a private address stays a nameserver pinned DIRECT. Any
    // other goes to fallback, keeping its own "#" tag or getting RULES.
    if (is_domestic_resolver(trimmed)) {
      push_unique(domestic, pin_direct(trimmed));
    } else {
      push_unique(foreign, pin_outbound(trimmed));
    }
  }

  // The order is the custom URL first, then the DoH pair, then the domestic candidates, with
  // duplicates dropped.
  StringList nameservers;
  if (custom) push_unique(nameservers, pin_direct(*custom));
  for (std::string_view doh : kDohPair) push_unique(nameservers, std::string(doh));
  for (const std::string& server : domestic) push_unique(nameservers, server);

  // Foreign resolvers are appended after the entries of the explicit fallback group.
  for (const std::string& server : foreign) push_unique(fallback, server);
  if (!foreign.empty()) {
    log::info(kTarget, "[MihomoGenerator] 境外 DNS 上游已从 nameserver 移入 fallback",
              {{"moved", static_cast<unsigned long long>(foreign.size())},
               {"fallback_total", static_cast<unsigned long long>(fallback.size())}});
  }

  // Operator patterns come first. The domestic keys are then written over with the full nameserver
  // list, so a pattern equal to one of those keys is replaced.
  json::OrderedValue policy = json::OrderedValue::object();
  if (const json::Value* entries = json::member(config, "nameserver_policy");
      entries && entries->is_array()) {
    for (const json::Value& entry : *entries) {
      if (!entry.is_object()) continue;
      const std::string* pattern = non_empty_text_member(entry, "pattern");
      const std::string* server = non_empty_text_member(entry, "server");
      if (pattern == nullptr || server == nullptr) continue;
      // Domestic servers are pinned DIRECT; others keep their own tag or get RULES.
      std::string pinned =
          is_domestic_resolver(*server) ? pin_direct(*server) : pin_outbound(*server);
      // A server that pins to nothing ("#…") would be an empty nameserver.
      if (pinned.empty()) continue;
      policy[*pattern] = json::OrderedValue::array({std::move(pinned)});
    }
  }
  for (std::string_view key : kDomesticPolicyKeys)
    policy[std::string(key)] = string_array(nameservers);

  StringList fake_ip_filter;
  if (const json::Value* filter = json::member(config, "fakeip_filter");
      filter && filter->is_array()) {
    for (const json::Value& entry : *filter) {
      if (entry.is_string()) fake_ip_filter.push_back(entry.get<std::string>());
    }
  }

  StringList proxy_servers;
  // The DoH pair leads proxy-server-nameserver unless proxy_dns_domestic_first is false. Listed
  // servers follow, all pinned DIRECT. An empty result falls back to the pair before the
  // nameservers are appended.
  if (not_false(config, "proxy_dns_domestic_first")) proxy_servers = doh_pair();
  if (const json::Value* list = json::member(config, "proxy_server_nameservers");
      list && list->is_array()) {
    for (const json::Value& entry : *list) {
      if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) {
        push_unique(proxy_servers, pin_direct(entry.get_ref<const std::string&>()));
      }
    }
  }
  if (proxy_servers.empty()) proxy_servers = doh_pair();
  // pin_direct on an already pinned "X#DIRECT" yields the same text, so push_unique drops
  // nameservers already present.
  for (const std::string& server : nameservers) push_unique(proxy_servers, pin_direct(server));

  Hosts hosts;
  if (const json::Value* list = json::member(config, "hosts"); list && list->is_array()) {
    for (const json::Value& entry : *list) {
      if (!entry.is_object()) continue;
      const std::string* domain = non_empty_text_member(entry, "domain");
      const std::string* ip = non_empty_text_member(entry, "ip");
      if (domain != nullptr && ip != nullptr) hosts[*domain] = *ip;
    }
  }
  // Engine-resolved hosts override configured entries for the same domain.
  for (auto& [domain, ip] : resolved_hosts()) hosts[domain] = ip;

  const json::Value* store = json::member(config, "store_fakeip");
  // store_fakeip defaults to true unless it is a boolean.
  const bool store_fake_ip = store != nullptr && store->is_boolean() ? store->get<bool>() : true;

  // bootstrap_dns_servers keeps only plain IP entries and never returns an empty list.
  const StringList bootstrap = bootstrap_dns_servers(std::move(bootstrap_candidates));

  DnsSectionResult result;
  json::OrderedValue& section = result.section;
  section = json::OrderedValue::object();
  section["enable"] = true;
  section["ipv6"] = inputs.ipv6;
  section["enhanced-mode"] = mode;
  section["fake-ip-range"] = fake_ip_range;
  if (inputs.ipv6) section["fake-ip-range-v6"] = inputs.fake_ip_range_v6;
  section["nameserver"] = string_array(nameservers);
  // fallback and its filter are written only when the fallback list is non-empty.
  if (!fallback.empty()) {
    section["fallback"] = string_array(fallback);
    if (not_false(config, "fallback_geoip")) section["fallback-filter"] = fallback_filter();
  }
  section["default-nameserver"] = string_array(bootstrap);
  section["proxy-server-nameserver"] = string_array(proxy_servers);
  const bool has_policy = !policy.empty();
  if (has_policy) section["nameserver-policy"] = std::move(policy);
  const bool has_filter = !fake_ip_filter.empty();
  if (has_filter) section["fake-ip-filter"] = string_array(fake_ip_filter);
  const std::size_t hosts_count = hosts.size();
  if (!hosts.empty()) result.hosts = std::move(hosts);
  result.store_fake_ip = store_fake_ip;

  // custom_count sums the bootstrap and fallback sizes; domestic_doh_count is the full nameserver
  // count.
  log::debug(kTarget, "mihomo DNS 分支决策",
             {{"domestic_doh_count", static_cast<unsigned long long>(nameservers.size())},
              {"custom_count", static_cast<unsigned long long>(bootstrap.size() + fallback.size())},
              {"fakeip_filter_entries", static_cast<unsigned long long>(fake_ip_filter.size())},
              {"has_store_fakeip", store_fake_ip}});
  log::info(kTarget,
            fmt::format("[MihomoGenerator] build_mihomo_dns 来自 DnsConfig: mode={} ns={} fb={} "
                        "policy={} hosts={} filter={} store_fakeip={}",
                        mode, nameservers.size(), fallback.size(), has_policy, hosts_count,
                        has_filter, store_fake_ip));
  return result;
}

// Private here means 10/8, loopback 127/8, link-local 169.254/16, 172.16/12 and 192.168/16.
bool is_private_ipv4(const Ipv4Bytes& a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// Matches loopback ::1, unique local fc00::/7 (first byte 0xFC or 0xFD) and link-local fe80::/10.
bool is_private_ipv6(const Ipv6Bytes& a) {
  bool loopback = a[15] == 1;
  for (std::size_t i = 0; i < 15; ++i) loopback = loopback && a[i] == 0;
  return loopback || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

// Empty text is not digits, so "host:" keeps its colon as part of the host in
// is_domestic_resolver.
bool is_ascii_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Covers the C0 controls, DEL and the C1 range.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Characters that have a meaning of their own in server texts, URLs and
// policy keys; a domain holding one is no plain domain.
bool is_forbidden_domain_char(char32_t cp) {
  constexpr std::u32string_view kForbidden = U"\"#%'/:?@[\\],";
  return is_control(cp) || unicode::is_whitespace(cp) ||
         kForbidden.find(cp) != std::u32string_view::npos;
}

// Matches only a whole suffix label: "printer.lan" and "lan" match, "plan" does not.
bool under_local_suffix(std::string_view domain) {
  for (std::string_view suffix : kLocalSuffixes) {
    if (domain == suffix) return true;
    if (domain.size() > suffix.size() && domain.ends_with(suffix) &&
        domain[domain.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The direct domain or fake-ip filter entry as a bare domain, or nothing.
std::optional<std::string> normalized_domain(std::string_view entry) {
  // For example, " +.*.Example.COM. " is trimmed, loses its "+." and "*." prefixes and its
  // trailing dot, and is lowered to "example.com".
  std::string_view text = unicode::trim(entry);
  while (text.starts_with("+.")) text.remove_prefix(2);
  while (text.starts_with("*.")) text.remove_prefix(2);
  while (text.starts_with('.')) text.remove_prefix(1);
  while (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  const std::string domain = ascii::lower(text);
  // Wildcards left inside the name, single-label names and names over 253 bytes are rejected.
  if (domain.find('*') != std::string::npos || domain.find('.') == std::string::npos ||
      domain.size() > kMaxDomainBytes) {
    return std::nullopt;
  }
  const auto code_points = unicode::decode_utf8(domain);
  if (!code_points) return std::nullopt;
  for (char32_t cp : *code_points) {
    if (is_forbidden_domain_char(cp)) return std::nullopt;
  }
  // Every dot-separated label must have 1 to 63 bytes, so "a..b" fails on its empty middle label.
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    const std::size_t length = (dot == std::string::npos ? domain.size() : dot) - start;
    if (length == 0 || length > kMaxLabelBytes) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // IP literals and names under a local suffix never count as direct domains.
  if (is_ip_address(domain) || under_local_suffix(domain)) return std::nullopt;
  return domain;
}

}  // namespace

// IPv6 DNS is on only when both the proxy and DNS IPv6 options are on.
DnsInputs dns_inputs_from(const GenerateOptions& options) {
  return DnsInputs{.custom_url = options.dns_url,
                   .dns_config_json = options.dns_config_json,
                   .ipv6 = options.proxy_ipv6 && options.dns_ipv6,
                   .fake_ip_range_v6 = options.fake_ip_range_v6,
                   .run_mode = options.run_mode};
}

// The configuration branch is taken only for non-blank text that parses to an object whose
// "enabled" is exactly true. Blank, unparsable or non-object input, and any other "enabled" value,
// all give the built-in section.
DnsSectionResult build_mihomo_dns(const DnsInputs& inputs) {
  if (inputs.dns_config_json && !unicode::trim(*inputs.dns_config_json).empty()) {
    // A document that does not parse silently selects the built-in setup.
    if (auto config = json::parse(*inputs.dns_config_json); config && config->is_object()) {
      const json::Value* enabled = json::member(*config, "enabled");
      if (enabled != nullptr && enabled->is_boolean() && enabled->get<bool>()) {
        return config_branch(inputs, *config);
      }
    }
  }
  return builtin_branch(inputs);
}

// Does nothing unless enhanced-mode is a string starting with "fake-ip". The filter becomes the
// built-in list, then the section's own entries, then usable direct domains, each once. A direct
// domain without a leading "*" or "+" gets "+." prepended, so "a.test" becomes "+.a.test".
void complete_fake_ip_filter(json::OrderedValue& section,
                             std::span<const std::string> direct_domains) {
  const auto mode = section.find("enhanced-mode");
  if (mode == section.end() || !mode->is_string() ||
      !mode->get_ref<const std::string&>().starts_with("fake-ip")) {
    return;
  }
  StringList filter(kBuiltinFakeIpFilter.begin(), kBuiltinFakeIpFilter.end());
  for (std::string& entry : text_elements(section, "fake-ip-filter")) {
    push_unique(filter, std::move(entry));
  }
  for (const std::string& domain : direct_domains) {
    const std::string_view trimmed = unicode::trim(domain);
    // Domains with a comma, a control character or invalid UTF-8 are skipped.
    if (trimmed.empty() || !direct_domain_usable(trimmed)) continue;
    push_unique(filter, trimmed.starts_with('*') || trimmed.starts_with('+')
                            ? std::string(trimmed)
                            : fmt::format("+.{}", trimmed));
  }
  section["fake-ip-filter"] = string_array(filter);
}

// Acts only when the section has a non-empty fallback list and at least one text nameserver. Each
// normalised direct or fake-ip filter domain gets a "+.domain" policy key, and each wildcard
// built-in filter entry its own key. All of them map to the nameservers pinned DIRECT, and
// existing policy keys are never overwritten.
void pin_direct_domains(json::OrderedValue& section, std::span<const std::string> direct_domains) {
  const auto fallback = section.find("fallback");
  if (fallback == section.end() || !fallback->is_array() || fallback->empty()) return;
  const StringList nameservers = text_elements(section, "nameserver");
  if (nameservers.empty()) return;

  json::OrderedValue direct_servers = json::OrderedValue::array();
  // pin_direct replaces any existing tag, so a nameserver "X#RULES" becomes "X#DIRECT".
  for (const std::string& server : nameservers) direct_servers.push_back(pin_direct(server));
  const StringList filter = text_elements(section, "fake-ip-filter");
  const StringList domains = normalize_direct_domains(direct_domains, filter);

  json::OrderedValue policy = json::OrderedValue::object();
  if (const auto existing = section.find("nameserver-policy");
      existing != section.end() && existing->is_object()) {
    // A non-object existing policy is replaced by a fresh object.
    policy = *existing;
  }
  for (const std::string& domain : domains) {
    const std::string key = fmt::format("+.{}", domain);
    if (!policy.contains(key)) policy[key] = direct_servers;
  }
  std::size_t wildcards = 0;
  for (std::string_view entry : kBuiltinFakeIpFilter) {
    if (entry.find('*') == std::string_view::npos) continue;
    ++wildcards;
    if (!policy.contains(entry)) policy[std::string(entry)] = direct_servers;
  }
  const std::size_t total = policy.size();
  section["nameserver-policy"] = std::move(policy);
  log::info(kTarget, "[MihomoGenerator] 直连域名已钉进 nameserver-policy",
            {{"pinned", static_cast<unsigned long long>(domains.size())},
             {"wildcards", static_cast<unsigned long long>(wildcards)},
             {"policy_total", static_cast<unsigned long long>(total)}});
}

std::string pin_direct(std::string_view server) {
  std::string part = server_part(server);
  if (part.empty()) return part;
  return part + "#DIRECT";
}

std::string pin_outbound(std::string_view server) {
  const std::string_view text = unicode::trim(server);
  std::string part = server_part(text);
  if (part.empty()) return part;
  std::string_view tag;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    tag = unicode::trim(text.substr(hash + 1));
  }
  return fmt::format("{}#{}", part, tag.empty() ? std::string_view("RULES") : tag);
}

bool is_domestic_resolver(std::string_view server) {
  std::string_view rest = unicode::trim(server.substr(0, server.find('#')));
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    // An unclosed "[" takes the rest of the text as the host.
    host = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    if (is_ascii_digits(rest.substr(colon + 1)) &&
        rest.substr(0, colon).find(':') == std::string_view::npos) {
      host = rest.substr(0, colon);
    }
  }
  const std::string lowered = ascii::lower(host);
  if (std::find(kDomesticResolvers.begin(), kDomesticResolvers.end(), lowered) !=
      kDomesticResolvers.end()) {
    return true;
  }
  if (const auto v4 = parse_ipv4(lowered)) return is_private_ipv4(*v4);
  if (const auto v6 = parse_ipv6(lowered)) return is_private_ipv6(*v6);
  return false;
}

// Takes the bare domains from both lists in first-seen order, each once. It then drops any domain
// that is a subdomain of another listed one, so "a.b.test" goes when "b.test" is present.
std::vector<std::string> normalize_direct_domains(std::span<const std::string> direct_domains,
                                                  std::span<const std::string> fake_ip_filter) {
  StringList result;
  auto take = [&result](const std::string& entry) {
    std::optional<std::string> domain = normalized_domain(entry);
    if (domain && std::find(result.begin(), result.end(), *domain) == result.end()) {
      result.push_back(std::move(*domain));
    }
  };
  for (const std::string& entry : direct_domains) take(entry);
  for (const std::string& entry : fake_ip_filter) take(entry);
  // A subdomain of a listed domain is covered by its parent's "+." key.
  StringList kept;
  for (const std::string& domain : result) {
    const bool covered = std::any_of(result.begin(), result.end(), [&](const std::string& other) {
      // The size test needs at least one byte plus a dot before the suffix, so a domain never
      // covers itself.
      return domain.size() > other.size() + 1 && domain.ends_with(other) &&
             domain[domain.size() - other.size() - 1] == '.';
    });
    if (!covered) kept.push_back(domain);
  }
  return kept;
}

// Looser than normalized_domain: only invalid UTF-8, commas and control characters disqualify a
// domain.
bool direct_domain_usable(std::string_view domain) {
  const auto code_points = unicode::decode_utf8(domain);
  if (!code_points) return false;
  return std::none_of(code_points->begin(), code_points->end(),
                      [](char32_t cp) { return cp == U',' || is_control(cp); });
}

// Empty texts and texts already present are ignored, so lists filled only through this never hold
// duplicates or empty entries.
void push_unique(std::vector<std::string>& list, std::string text) {
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(std::move(text));
}

}  // namespace quelt::config
