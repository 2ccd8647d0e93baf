#pragma once
// The five forms a subscription document comes in, and how the parser tells
// them apart.

#include <cstdint>
#include <string_view>

namespace quelt::subscription {

enum class SubscriptionFormat : std::uint8_t {
  Base64,       // a share-link list in Base64
  ClashYaml,    // a Clash configuration with a "proxies" list
  SingBoxJson,  // a sing-box configuration with an "outbounds" array
  Sip008,       // a SIP008 document ({"servers": [...]} or a bare array)
  UriList,      // share links, one per line
};

// "Base64", "Clash YAML", "sing-box JSON", "SIP008", "URI List".
[[nodiscard]] std::string_view display_name(SubscriptionFormat format);

// The format of a normalised, trimmed, non-empty document, by the first rule
// that applies:
//  1. it starts with "{" or "[": sing-box JSON when it mentions "\"outbounds\"",
//     else SIP008 when it mentions "\"servers\"", else SIP008 for "[" and
//     sing-box JSON for "{";
//  2. it contains "proxies:" (exactly so): Clash YAML;
//  3. some line, trimmed, starts with a known share-link scheme: URI list;
//  4. otherwise Base64.
// Only substrings are searched, so a node name can sway rules 1 and 2.
[[nodiscard]] SubscriptionFormat detect_format(std::string_view trimmed);

}  // namespace quelt::subscription
