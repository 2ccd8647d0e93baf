#pragma once
// The `dns` section of the engine document, with the root `hosts` map and
// the store-fake-ip switch that travel beside it, and the two steps that
// complete it once built: the fake-ip filter and the DIRECT pins of direct
// domains in `nameserver-policy`.
//
// Two branches: the user's DNS settings document (DnsConfig, JSON) when it
// is an object whose "enabled" is true, else the built-in setup. Both pin
// the domestic resolvers to DIRECT ("…#DIRECT") and route domestic names
// (rule-set geosite-cn, .cn and local suffixes) to them; the DnsConfig
// branch also moves foreign upstreams from `nameserver` to `fallback`.
//
// Server texts use the engine's syntax: a URL or address, optionally
// followed by "#" and an outbound name.
//
// Nothing here fails: malformed input degrades to defaults. Pure apart from
// log events (target "proxy_config::mihomo") and one read of the engine's
// resolved hosts; thread-safe.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/generator_inputs.h"
#include "platform/json.h"

namespace quelt::config {

struct DnsInputs {
  // A custom DNS server URL (GenerateOptions::dns_url).
  std::optional<std::string> custom_url;
  // The user's DnsConfig document (GenerateOptions::dns_config_json).
  std::optional<std::string> dns_config_json;
  // IPv6 answers: proxy_ipv6 and dns_ipv6 both set.
  bool ipv6 = false;
  std::string fake_ip_range_v6 = "fc00::/18";
  std::optional<RunMode> run_mode;
};

// The five inputs as the generator takes them from its options.
[[nodiscard]] DnsInputs dns_inputs_from(const GenerateOptions& options);

struct DnsSectionResult {
  // Static answers for the document's root `hosts`; absent when empty.
  std::optional<std::map<std::string, std::string>> hosts;
  // The `dns` section (a JSON object).
  json::OrderedValue section;
  // When true the document gets `profile: {store-fake-ip: true}`.
  bool store_fake_ip = true;
};

[[nodiscard]] DnsSectionResult build_mihomo_dns(const DnsInputs& inputs);

// Completes `fake-ip-filter` when the section's `enhanced-mode` begins with
// "fake-ip": the built-in filter, then the section's own entries, then the
// usable direct domains, trimmed ("+.{}" unless written with a leading "*"
// or "+"), each once. Run right after build_mihomo_dns.
void complete_fake_ip_filter(json::OrderedValue& section,
                             std::span<const std::string> direct_domains);

// When the section has a non-empty `fallback` and a `nameserver` with a
// text, adds to `nameserver-policy` "+.{domain}" for each normalised direct
// domain (and each plain domain of the current fake-ip filter) and each
// wildcard of the built-in filter, all pointing at the nameservers pinned
// DIRECT; keys already there stay as they are. Run after
// complete_fake_ip_filter.
void pin_direct_domains(json::OrderedValue& section, std::span<const std::string> direct_domains);

// "{server part}#DIRECT"; an empty text when the server part is empty. The
// server part is the text before the first "#", trimmed, with a bare IPv6
// address put in brackets.
[[nodiscard]] std::string pin_direct(std::string_view server);

// "{server part}#{tag}": the tag is the trimmed text after the first "#",
// "RULES" when there is none; an empty text when the server part is empty.
[[nodiscard]] std::string pin_outbound(std::string_view server);

// Whether the server's host is a known domestic resolver, or a private,
// loopback or link-local address.
[[nodiscard]] bool is_domestic_resolver(std::string_view server);

// The plain domains of both lists (direct domains first, then fake-ip filter
// entries): "+." / "*." prefixes and dots at the ends removed, ASCII lower
// case; wildcards, local suffixes, addresses and malformed names (blanks,
// control characters, any of "#%'/:?@[\], and the quotation mark) dropped;
// each once, first-seen order, and a subdomain of a listed domain dropped.
[[nodiscard]] std::vector<std::string> normalize_direct_domains(
    std::span<const std::string> direct_domains, std::span<const std::string> fake_ip_filter);

// False for a direct domain holding "," or a control character (U+0000 to
// U+001F, U+007F to U+009F): in a rule line or a nameserver-policy key it
// would add fields of its own, so such entries are skipped wherever direct
// domains are used.
[[nodiscard]] bool direct_domain_usable(std::string_view domain);

// Appends `text` unless it is empty or already in `list` (exact compare).
void push_unique(std::vector<std::string>& list, std::string text);

}  // namespace quelt::config
