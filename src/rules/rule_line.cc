/*
 * Splits rule lines into comma fields, finds their policy field, and turns one line of a remote
 * rule source into a rule line the engine accepts, or drops it. normalize_remote_rule_line strips
 * list dashes, comments and quotes. Text without a comma goes to bare_value_rule, which picks
 * DOMAIN-SUFFIX, IP-CIDR, IP-CIDR6 or DOMAIN from the value's shape. Other text is split with
 * split_rule_line, and its type and value are checked. The policy is inserted from the action when
 * missing, or canonicalised by canonical_builtin_policy when present, and complete_ip_cidr_value
 * adds a host prefix before join_rule_fields builds the result.
 */
#include "rules/rule_line.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace quelt::rules {
namespace {

// Type names in the form rule_type_of_field gives them. A comma line whose first field is not
// listed here is dropped.
constexpr std::array<std::string_view, 34> kRuleTypes = {
    "DOMAIN",
    "DOMAIN-SUFFIX",
    "DOMAIN-KEYWORD",
    "DOMAIN-REGEX",
    "GEOSITE",
    "IP-CIDR",
    "IP-CIDR6",
    "IP-SUFFIX",
    "IP-ASN",
    "GEOIP",
    "SRC-GEOIP",
    "SRC-IP-ASN",
    "SRC-IP-CIDR",
    "SRC-IP-SUFFIX",
    "DST-PORT",
    "SRC-PORT",
    "IN-PORT",
    "IN-TYPE",
    "IN-USER",
    "IN-NAME",
    "PROCESS-PATH",
    "PROCESS-PATH-REGEX",
    "PROCESS-NAME",
    "PROCESS-NAME-REGEX",
    "UID",
    "NETWORK",
    "DSCP",
    "RULE-SET",
    "SUB-RULE",
    "AND",
    "OR",
    "NOT",
    "MATCH",
    "FINAL",
};

// These are matched with ASCII case ignored, and the spelling written here is what
// canonical_builtin_policy writes back.
constexpr std::array<std::string_view, 5> kBuiltinPolicies = {"DIRECT", "REJECT", "REJECT-DROP",
                                                              "PASS", "COMPATIBLE"};

// Words that are rule options, not a policy, when they stand in the policy
// field.
constexpr std::array<std::string_view, 4> kOptionWords = {"no-resolve", "src", "src-port",
                                                          "dst-port"};

// The comparison is exact and case-sensitive, so callers upper- or lower-case the word before
// calling.
bool contains(std::span<const std::string_view> set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// Only 'a' to 'z' change, since subtracting 32 gives the ASCII capital. Other bytes, UTF-8
// sequences included, pass through unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

enum class IpFamily { None, V4, V6 };

// What a standard address parser accepts for the whole text: a dotted quad
// without leading zeros, or the usual IPv6 text forms.
IpFamily ip_family(std::string_view text) {
  // The size bound keeps the copy plus its terminator inside the stack buffer. Longer text cannot
  // be an address anyway.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return IpFamily::None;
  char buffer[INET6_ADDRSTRLEN + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  if (std::strlen(buffer) != text.size()) return IpFamily::None;
  unsigned char address[16];
  // IPv4 is tried first. Text that neither parser accepts is None.
  if (inet_pton(AF_INET, buffer, address) == 1) return IpFamily::V4;
  if (inet_pton(AF_INET6, buffer, address) == 1) return IpFamily::V6;
  return IpFamily::None;
}

// A decimal u32 with an optional leading "+"; nothing for "", "+", a sign
// alone, any other character, or overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The value is accumulated in 64 bits and checked after each digit, so it cannot wrap. For
  // "4294967296" the last digit pushes it past 0xFFFFFFFF, and the result is nothing.
  std::uint64_t value = 0;
  for (char c : text) {
    if (!ascii::is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool number_at_most(std::string_view text, std::uint32_t maximum) {
  // Blanks around each number are allowed, so "+5" and " 7 " pass. "-1" fails because '-' is not a
  // digit.
  const std::optional<std::uint32_t> value = parse_u32(unicode::trim(text));
  return value && *value <= maximum;
}

bool is_plain_domain(std::string_view text) {
  // The text needs a dot that is neither first nor last: "localhost" and ".a.com" are refused,
  // while "a.b" is accepted, provided every character is an ASCII letter, a digit, '-', '.' or
  // '_'.
  if (text.find('.') == std::string_view::npos || text.starts_with('.') || text.ends_with('.')) {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// A line without a comma: one entry of a rule-provider list.
std::optional<NormalizedRuleLine> bare_value_rule(std::string_view text, std::string_view policy) {
  // explicit_policy stays false here, because the policy always comes from the action.
  auto built = [](std::string line) { return NormalizedRuleLine{std::move(line), false}; };
  // The prefix forms are tested before any address parsing, so "+.example.com" becomes
  // "DOMAIN-SUFFIX,example.com,POLICY". The size test keeps "+." or "." alone from giving an empty
  // suffix.
  if ((text.starts_with("+.") || text.starts_with("*.")) && text.size() > 2) {
    return built(fmt::format("DOMAIN-SUFFIX,{},{}", text.substr(2), policy));
  }
  if (text.starts_with('.') && text.size() > 1) {
    return built(fmt::format("DOMAIN-SUFFIX,{},{}", text.substr(1), policy));
  }
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    const IpFamily family = ip_family(text.substr(0, slash));
    const std::optional<std::uint32_t> prefix = parse_u32(text.substr(slash + 1));
    if (family != IpFamily::None && prefix && *prefix <= (family == IpFamily::V4 ? 32u : 128u)) {
      return built(fmt::format("{},{},{},no-resolve",
                               family == IpFamily::V4 ? "IP-CIDR" : "IP-CIDR6", text, policy));
    }
  }
  switch (ip_family(text)) {
    case IpFamily::V4:
      return built(fmt::format("IP-CIDR,{}/32,{},no-resolve", text, policy));
    case IpFamily::V6:
      return built(fmt::format("IP-CIDR6,{}/128,{},no-resolve", text, policy));
    case IpFamily::None:
      break;
  }
  if (is_plain_domain(text)) return built(fmt::format("DOMAIN,{},{}", text, policy));
  return std::nullopt;
}

}  // namespace

// depth counts '(' minus ')' seen so far, and a comma splits only at depth zero or below. For
// example "AND,((DOMAIN,a),(DST-PORT,80)),P" gives three fields.
std::vector<std::string> split_rule_line(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  std::int32_t depth = 0;
  for (char c : line) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth <= 0) {
      fields.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.push_back(c);
  }
  // The last field is pushed unconditionally, so the result is never empty and a trailing comma
  // leaves an empty final field.
  fields.push_back(std::move(current));
  return fields;
}

std::string join_rule_fields(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line.push_back(',');
    line += fields[i];
  }
  return line;
}

std::string rule_type_of_field(std::string_view field) { return ascii_upper(unicode::trim(field)); }

// MATCH and FINAL carry no value, so their policy comes right after the type.
std::size_t policy_field_index(std::string_view upper_type) {
  return upper_type == "MATCH" || upper_type == "FINAL" ? 1 : 2;
}

std::optional<std::string> rule_line_policy(std::string_view line) {
  const std::vector<std::string> fields = split_rule_line(line);
  // fields[0] always exists because split_rule_line never returns an empty vector.
  const std::size_t index = policy_field_index(rule_type_of_field(fields[0]));
  if (index >= fields.size()) return std::nullopt;
  return std::string(unicode::trim(fields[index]));
}

bool valid_number_list(std::string_view value, std::uint32_t maximum) {
  const std::string_view text = unicode::trim(value);
  // "*" counts only as the whole value, not as one segment.
  if (text == "*") return true;
  std::size_t start = 0;
  // The condition uses <= so a segment after a final '/' is still visited, and skipped when empty.
  // For "80/8000-9000" with maximum 65535, "80" passes, then both ends of "8000-9000" are checked.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = unicode::trim(text.substr(start, end - start));
    // start moves past the '/' before the checks, so continue cannot revisit a segment. After the
    // last segment start is size()+1, which ends the loop.
    start = end + 1;
    if (segment.empty()) continue;
    // Only the first dash splits, so "1-2-3" compares "1" with "2-3", and "2-3" fails as a number.
    if (const std::size_t dash = segment.find('-'); dash != std::string_view::npos) {
      if (!number_at_most(segment.substr(0, dash), maximum) ||
          !number_at_most(segment.substr(dash + 1), maximum)) {
        return false;
      }
    } else if (!number_at_most(segment, maximum)) {
      return false;
    }
  }
  return true;
}

std::string canonical_builtin_policy(std::string_view line) {
  std::vector<std::string> fields = split_rule_line(line);
  // A line with one field has no policy position to rewrite.
  if (fields.size() < 2) return std::string(line);
  const std::size_t index = policy_field_index(rule_type_of_field(fields[0]));
  if (index >= fields.size()) return std::string(line);
  const std::string_view policy = unicode::trim(fields[index]);
  for (std::string_view builtin : kBuiltinPolicies) {
    if (ascii::iequals(policy, builtin)) {
      // Only the policy field is replaced, which drops its blanks, while the other fields keep
      // theirs. For example "DOMAIN,a.com, direct " becomes "DOMAIN,a.com,DIRECT".
      fields[index] = builtin;
      return join_rule_fields(fields);
    }
  }
  // When no built-in matches, the original text is returned as it came, not re-joined.
  return std::string(line);
}

void complete_ip_cidr_value(std::vector<std::string>& fields) {
  if (fields.size() < 2) return;
  const std::string type = rule_type_of_field(fields[0]);
  if (type != "IP-CIDR" && type != "IP-CIDR6") return;
  const std::string_view value = unicode::trim(fields[1]);
  // A value that already has a prefix, or that is not an address such as a host name, keeps its
  // current form.
  if (value.find('/') != std::string_view::npos) return;
  if (ip_family(value) == IpFamily::None) return;
  // IP-CIDR6 always gets 128. For IP-CIDR a colon marks an IPv6 address, so "IP-CIDR,::1" becomes
  // "IP-CIDR,::1/128".
  const bool v6_prefix = type == "IP-CIDR6" || value.find(':') != std::string_view::npos;
  fields[1] = fmt::format("{}/{}", value, v6_prefix ? 128 : 32);
}

std::optional<NormalizedRuleLine> normalize_remote_rule_line(std::string_view input,
                                                             RuleAction action) {
  std::string_view text = unicode::trim(input);
  // A YAML list dash and its blank are removed before anything else.
  if (text.starts_with("- ")) text = unicode::trim(text.substr(2));
  // Whole-line comments in any of the three styles drop the line.
  if (text.starts_with('#') || text.starts_with(';') || text.starts_with("//")) {
    return std::nullopt;
  }
  // Trailing comments are cut at the first '#' and then at the first "//" anywhere in the
  // remaining text.
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    text = unicode::trim(text.substr(0, hash));
  }
  if (const std::size_t slashes = text.find("//"); slashes != std::string_view::npos) {
    text = unicode::trim(text.substr(0, slashes));
  }
  // One pair of matching quotes around the whole remainder is removed. Mismatched quotes stay.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    text = unicode::trim(text.substr(1, text.size() - 2));
  }
  if (text.empty()) return std::nullopt;

  const std::string_view policy = rule_action_policy(action);
  if (text.find(',') == std::string_view::npos) return bare_value_rule(text, policy);

  std::vector<std::string> fields = split_rule_line(text);
  // A comma inside parentheses does not split, so "(a,b)" stays one field and the line is dropped.
  if (fields.size() < 2) return std::nullopt;
  const std::string type = rule_type_of_field(fields[0]);
  if (!contains(kRuleTypes, type)) return std::nullopt;
  const std::string_view value = unicode::trim(fields[1]);
  if (value.empty()) return std::nullopt;

  // Only DSCP (0 to 63), the three port types (0 to 65535) and NETWORK (tcp or udp in any case)
  // have their values checked here.
  if (type == "DSCP" && !valid_number_list(value, 63)) return std::nullopt;
  if ((type == "DST-PORT" || type == "SRC-PORT" || type == "IN-PORT") &&
      !valid_number_list(value, 65535)) {
    return std::nullopt;
  }
  if (type == "NETWORK" && !ascii::iequals(value, "tcp") && !ascii::iequals(value, "udp")) {
    return std::nullopt;
  }

  const std::size_t index = policy_field_index(type);
  const bool has_policy =
      index < fields.size() && !contains(kOptionWords, ascii::lower(unicode::trim(fields[index])));
  NormalizedRuleLine result;
  if (has_policy) {
    // White space inside the line survives; only a rewritten built-in
    // policy loses its blanks.
    fields = split_rule_line(canonical_builtin_policy(text));
    result.explicit_policy = true;
  } else {
    std::vector<std::string> rebuilt;
    rebuilt.reserve(fields.size() + 1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i == index) rebuilt.emplace_back(policy);
      rebuilt.emplace_back(unicode::trim(fields[i]));
    }
    // A line that ends before the policy position, such as "DOMAIN,a.com", gets the policy
    // appended.
    if (index >= fields.size()) rebuilt.emplace_back(policy);
    fields = std::move(rebuilt);
  }
  // This runs for both branches, so a bare IP-CIDR value gains its prefix whether or not the
  // policy was explicit.
  complete_ip_cidr_value(fields);
  result.line = join_rule_fields(fields);
  return result;
}

}  // namespace quelt::rules
