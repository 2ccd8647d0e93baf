/*
 * Turns one JSON routing rule object into mihomo rule lines. rule_target picks a single policy for
 * the whole rule, and kTextConditions drives the text-valued keys in table order. Ports and
 * host:port pairs are handled after the table. split_rule_host_port builds on parse_rule_port and
 * host_to_cidr, and cidr_rule_type chooses IP-CIDR or IP-CIDR6 for both the ip_cidr values and the
 * ip_port lines.
 */
#include "config/user_rules.h"

#include <fmt/format.h>

#include <array>

#include "config/ip_text.h"
#include "platform/unicode.h"

namespace quelt::config {
namespace {

// The target of a rule's lines from its outbound and label.
std::string rule_target(const UserRuleContext& context, const json::Value& rule) {
  // An outbound that is absent or not a string counts as "proxy", and a missing label stays empty,
  // so such a rule falls through to a label group or to the main target.
  std::string outbound = "proxy";
  std::string label;
  if (const auto found = rule.find("outbound"); found != rule.end() && found->is_string()) {
    outbound = found->get<std::string>();
  }
  if (const auto found = rule.find("_label"); found != rule.end() && found->is_string()) {
    label = found->get<std::string>();
  }
  // Only the outbound is compared without regard to case ("Block" gives REJECT). The label is
  // looked up only afterwards, so a direct or reject outbound wins even when the label has a
  // group.
  const std::string lowered = unicode::to_lowercase(outbound);
  if (lowered == "direct") return "DIRECT";
  if (lowered == "reject" || lowered == "block") return "REJECT";
  if (const auto group = context.label_groups.find(label); group != context.label_groups.end()) {
    return group->second;
  }
  return std::string(context.main_target);
}

// One row of the table: the JSON key, the mihomo type, and a suffix written after the policy.
struct TextCondition {
  std::string_view key;
  std::string_view type;  // the rule type, or empty for ip_cidr (by value)
  std::string_view suffix;
};

// Condition keys with text values, in the order their lines are written;
// "port" and "ip_port" follow them.
constexpr std::array<TextCondition, 8> kTextConditions = {{
    {"domain_suffix", "DOMAIN-SUFFIX", ""},
    {"domain_keyword", "DOMAIN-KEYWORD", ""},
    {"ip_cidr", "", ",no-resolve"},
    {"domain", "DOMAIN", ""},
    {"geoip", "GEOIP", ",no-resolve"},
    {"geosite", "GEOSITE", ""},
    {"rule_set", "RULE-SET", ""},
    {"process_name", "PROCESS-NAME", ""},
}};

// An absent key and a non-array value both give null, so the caller skips them the same way.
const json::Value* array_member(const json::Value& rule, std::string_view key) {
  const auto found = rule.find(key);
  if (found == rule.end() || !found->is_array()) return nullptr;
  return &*found;
}

// Decimal digits after an optional '+', 1 to 65535.
std::optional<std::uint16_t> parse_rule_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The limit is checked after each digit, so a long digit string stops early. "+80" and "0080"
  // give 80, while "65536" fails on its last digit.
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  // Zero is not a usable port, so "0" and "+0" give nothing.
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An optional '+' and decimal digits fitting 8 bits.
std::optional<std::uint8_t> parse_prefix(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Unlike a port, a prefix of 0 is accepted here. The upper bound of 32 or 128 depends on the
  // address family and is checked by host_to_cidr.
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 0xFF) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

void user_rules_to_mihomo(const UserRuleContext& context, std::vector<std::string>& rules,
                          const json::Value& rule) {
  if (!rule.is_object()) return;
  // The target is computed once and shared by every line this rule produces.
  const std::string target = rule_target(context, rule);
  for (const TextCondition& condition : kTextConditions) {
    const json::Value* values = array_member(rule, condition.key);
    if (values == nullptr) continue;
    for (const json::Value& element : *values) {
      if (!element.is_string()) continue;
      const std::string& value = element.get_ref<const std::string&>();
      const std::string_view type = condition.type.empty() ? cidr_rule_type(value) : condition.type;
      rules.push_back(fmt::format("{},{},{}{}", type, value, target, condition.suffix));
    }
  }
  if (const json::Value* ports = array_member(rule, "port")) {
    for (const json::Value& element : *ports) {
      // A negative integer is skipped, as is any element that is neither a number nor a string. A
      // string port is trimmed but not otherwise checked, so "80-90" is written as it stands.
      if (element.is_number_unsigned()) {
        rules.push_back(fmt::format("DST-PORT,{},{}", element.get<std::uint64_t>(), target));
      } else if (element.is_number_integer() && element.get<std::int64_t>() >= 0) {
        rules.push_back(fmt::format("DST-PORT,{},{}", element.get<std::int64_t>(), target));
      } else if (element.is_string()) {
        rules.push_back(fmt::format("DST-PORT,{},{}",
                                    unicode::trim(element.get_ref<const std::string&>()), target));
      }
    }
  }
  if (const json::Value* host_ports = array_member(rule, "ip_port")) {
    for (const json::Value& element : *host_ports) {
      if (!element.is_string()) continue;
      const auto split = split_rule_host_port(element.get_ref<const std::string&>());
      if (!split) continue;
      rules.push_back(fmt::format("AND,(({},{}),(DST-PORT,{})),{}", cidr_rule_type(split->cidr),
                                  split->cidr, split->port, target));
    }
  }
}

std::optional<HostPortCidr> split_rule_host_port(std::string_view text) {
  text = unicode::trim(text);
  std::string_view host;
  std::string_view port;
  // In the bracketed form, "[::1]:53" gives host "::1" and port "53". The size check rejects
  // "[::1]:", and the ':' check rejects "[::1]" with no port.
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(':') || rest.size() < 2) return std::nullopt;
    port = rest.substr(1);
  } else {
    // The split is at the last colon, so "fe80::1:443" gives host "fe80::1" and port "443".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // Both the port and the host must parse, or nothing is returned.
  const std::optional<std::uint16_t> number = parse_rule_port(port);
  if (!number) return std::nullopt;
  std::optional<std::string> cidr = host_to_cidr(host);
  if (!cidr) return std::nullopt;
  return HostPortCidr{.cidr = std::move(*cidr), .port = *number};
}

std::optional<std::string> host_to_cidr(std::string_view text) {
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view address = unicode::trim(text.substr(0, slash));
    const std::optional<std::uint8_t> prefix = parse_prefix(unicode::trim(text.substr(slash + 1)));
    if (!prefix) return std::nullopt;
    if (const auto v4 = parse_ipv4(address)) {
      if (*prefix > 32) return std::nullopt;
      return fmt::format("{}/{}", ipv4_text(*v4), unsigned{*prefix});
    }
    if (const auto v6 = parse_ipv6(address)) {
      if (*prefix > 128) return std::nullopt;
      return fmt::format("{}/{}", ipv6_text(*v6), unsigned{*prefix});
    }
    return std::nullopt;
  }
  // Without a slash, the full-length prefix of the family is used.
  const std::string_view address = unicode::trim(text);
  if (const auto v4 = parse_ipv4(address)) return ipv4_text(*v4) + "/32";
  if (const auto v6 = parse_ipv6(address)) return ipv6_text(*v6) + "/128";
  return std::nullopt;
}

std::string_view cidr_rule_type(std::string_view text) {
  // With no '/', find returns npos and substr keeps the whole text. Host names and other non-IPv6
  // text give IP-CIDR.
  const std::string_view address = unicode::trim(text.substr(0, text.find('/')));
  return parse_ipv6(address) ? "IP-CIDR6" : "IP-CIDR";
}

}  // namespace quelt::config
