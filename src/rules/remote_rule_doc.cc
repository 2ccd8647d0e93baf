/*
 * Classifies a fetched rule document and reduces it to the parts the merge needs.
 * parse_remote_rule_doc repairs invalid UTF-8 first. Text that cannot be a YAML mapping goes
 * straight to line-by-line parsing; any other text is read as YAML, and the "payload" items are
 * collected as they stream in. A mapping with a "payload" list becomes a payload document, a
 * mapping recognised as a Clash or sing-box configuration keeps only its rule sections, and
 * anything else falls back to plain lines. Plain, payload and Clash lines all pass through
 * normalize_remote_rule_line, which also sets has_explicit_policy and uses_asn.
 */
#include "rules/remote_rule_doc.h"

#include <array>
#include <limits>
#include <utility>

#include "platform/ascii_text.h"
#include "platform/unicode.h"
#include "platform/yaml.h"
#include "rules/default_rules.h"
#include "rules/rule_line.h"

namespace quelt::rules {
namespace {

// Top-level keys that mark a Clash configuration; engine_of counts how many of them a mapping has.
constexpr std::array<std::string_view, 18> kClashKeys = {
    "tun",
    "port",
    "mode",
    "rules",
    "hosts",
    "proxies",
    "sniffer",
    "listeners",
    "log-level",
    "allow-lan",
    "mixed-port",
    "socks-port",
    "redir-port",
    "tproxy-port",
    "proxy-groups",
    "rule-providers",
    "proxy-providers",
    "external-controller",
};
// Top-level keys that mark a sing-box configuration, counted the same way.
constexpr std::array<std::string_view, 8> kSingboxKeys = {
    "ntp", "inbounds", "services", "route", "outbounds", "endpoints", "experimental", "certificate",
};
// Keys inside "dns" that point to one engine; a "dns" mapping adds at most one point to each
// engine whose key set appears in it.
constexpr std::array<std::string_view, 7> kClashDnsKeys = {
    "fallback",          "nameserver",         "enhanced-mode",           "fake-ip-range",
    "nameserver-policy", "default-nameserver", "proxy-server-nameserver",
};
constexpr std::array<std::string_view, 4> kSingboxDnsKeys = {"final", "servers", "strategy",
                                                             "independent_cache"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view word) {
  for (std::string_view entry : set) {
    if (entry == word) return true;
  }
  return false;
}

// The counts are stored as uint32, so an oversized count clamps to the maximum instead of
// wrapping.
std::uint32_t saturated_count(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

bool match_rule_text(std::string_view text) {
  // Only the text before the first comma is the type, so "MATCH,DIRECT" and " final , Proxy" both
  // count as match rules.
  const std::string_view type = unicode::trim(text.substr(0, text.find(',')));
  return ascii::iequals(type, "MATCH") || ascii::iequals(type, "FINAL");
}

// A payload item as a rule line: texts as they are, numbers and booleans by
// their text form; nothing for null and collections.
std::optional<std::string> payload_item_text(const yaml::Node& item) {
  using Kind = yaml::Node::Kind;
  switch (item.kind()) {
    case Kind::String:
      return std::string(item.text());
    case Kind::Bool:
      return item.boolean() ? "true" : "false";
    case Kind::Unsigned:
      return std::to_string(item.unsigned_value());
    case Kind::Signed:
      return std::to_string(item.signed_value());
    case Kind::Float:
      return json::float_text(item.float_value());
    default:
      return std::nullopt;
  }
}

// The engine a configuration mapping is written for, by its marker keys.
RuleDocEngine engine_of(const json::OrderedValue& root) {
  std::size_t clash = 0;
  std::size_t singbox = 0;
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (one_of(kClashKeys, it.key())) ++clash;
    if (one_of(kSingboxKeys, it.key())) ++singbox;
  }
  // "dns" is common to both engines: its content decides.
  if (const auto dns = root.find("dns"); dns != root.end() && dns->is_object() && !dns->empty()) {
    bool clash_dns = false;
    bool singbox_dns = false;
    for (auto it = dns->begin(); it != dns->end(); ++it) {
      clash_dns = clash_dns || one_of(kClashDnsKeys, it.key());
      singbox_dns = singbox_dns || one_of(kSingboxDnsKeys, it.key());
    }
    clash += clash_dns ? 1 : 0;
    singbox += singbox_dns ? 1 : 0;
  }
  // A tie gives Unknown, and the caller then reads the text as plain lines; a mapping with no
  // marker keys is a 0 to 0 tie. Keys "rules", "proxies" and "route" give 2 to 1, so Clash.
  if (clash == singbox) return RuleDocEngine::Unknown;
  return clash > singbox ? RuleDocEngine::Clash : RuleDocEngine::Singbox;
}

RemoteRuleDoc clash_config_doc(json::OrderedValue root, RuleAction action) {
  RemoteRuleDoc doc;
  doc.engine = RuleDocEngine::Clash;
  doc.format = RuleDocFormat::Config;
  if (auto rules = root.find("rules"); rules != root.end() && rules->is_array()) {
    json::OrderedValue kept = json::OrderedValue::array();
    for (const json::OrderedValue& item : *rules) {
      // Items that are not text, and lines the normalizer rejects, are dropped; the rules list is
      // replaced by the normalized lines that were kept.
      if (!item.is_string()) continue;
      std::optional<NormalizedRuleLine> line =
          normalize_remote_rule_line(item.get_ref<const std::string&>(), action);
      if (!line) continue;
      doc.has_explicit_policy = doc.has_explicit_policy || line->explicit_policy;
      doc.uses_asn = doc.uses_asn || is_asn_rule_line(line->line);
      kept.push_back(std::move(line->line));
    }
    // rules_in_doc counts the kept lines, not the original items.
    doc.rules_in_doc = saturated_count(kept.size());
    *rules = std::move(kept);
  }
  json::OrderedValue reduced = json::OrderedValue::object();
  for (auto it = root.begin(); it != root.end(); ++it) {
    // Only "rules" and "sub-rules" survive; the caller saves every top-level key in top_keys
    // beforehand.
    if (it.key() == "rules" || it.key() == "sub-rules") reduced[it.key()] = std::move(it.value());
  }
  doc.document = std::move(reduced);
  return doc;
}

RemoteRuleDoc singbox_config_doc(json::OrderedValue root) {
  RemoteRuleDoc doc;
  doc.engine = RuleDocEngine::Singbox;
  doc.format = RuleDocFormat::Config;
  json::OrderedValue reduced = json::OrderedValue::object();
  if (auto route = root.find("route"); route != root.end()) {
    if (route->is_object()) {
      json::OrderedValue kept_route = json::OrderedValue::object();
      for (auto it = route->begin(); it != route->end(); ++it) {
        // sing-box rules are objects and are kept unchanged; only their count is taken.
        if (it.key() == "rules" && it->is_array()) doc.rules_in_doc = saturated_count(it->size());
        if (it.key() == "rules" || it.key() == "rule_set") {
          kept_route[it.key()] = std::move(it.value());
        }
      }
      reduced["route"] = std::move(kept_route);
    } else {
      // A route that is not an object is carried over unchanged.
      reduced["route"] = std::move(*route);
    }
  }
  // Here any rule at all counts as an explicit policy, and an empty or missing rule list counts as
  // none.
  doc.has_explicit_policy = doc.rules_in_doc != 0;
  doc.document = std::move(reduced);
  return doc;
}

// False only when no YAML reading of the text can give a mapping with keys:
// that needs a key indicator (":" before a blank, a line end or the end), a
// flow mapping ("{") or an explicit key ("?"). Plain rule lists, however
// long, then skip the YAML reader, which would only hand them back as one
// long scalar.
bool may_be_yaml_mapping(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '?') return true;
    if (c != ':') continue;
    // A colon at the very end also counts; a line such as "IP-CIDR6,2001:db8::/32,DIRECT" never
    // has a colon before a blank, so it stays plain.
    if (i + 1 == text.size()) return true;
    const char next = text[i + 1];
    if (next == ' ' || next == '\t' || next == '\r' || next == '\n') return true;
  }
  return false;
}

// Splits on "\n" only: a "\r" before it stays at the end of its line, and empty lines are kept as
// empty strings.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::string_view rule_doc_engine_name(RuleDocEngine engine) {
  switch (engine) {
    case RuleDocEngine::Clash:
      return "clash";
    case RuleDocEngine::Singbox:
      return "singbox";
    case RuleDocEngine::Agnostic:
      return "agnostic";
    case RuleDocEngine::Unknown:
      break;
  }
  return "unknown";
}

std::string_view rule_doc_format_name(RuleDocFormat format) {
  switch (format) {
    case RuleDocFormat::Config:
      return "config";
    case RuleDocFormat::Payload:
      return "payload";
    case RuleDocFormat::List:
      return "list";
    case RuleDocFormat::None:
      break;
  }
  return "none";
}

bool is_match_rule_value(const json::OrderedValue& value) {
  return value.is_string() && match_rule_text(value.get_ref<const std::string&>());
}

bool is_match_rule_value(const json::Value& value) {
  return value.is_string() && match_rule_text(value.get_ref<const std::string&>());
}

RemoteRuleDoc rule_lines_to_doc(const std::vector<std::string>& lines, RuleAction action,
                                RuleDocFormat format) {
  RemoteRuleDoc doc;
  for (const std::string& source : lines) {
    std::optional<NormalizedRuleLine> line = normalize_remote_rule_line(source, action);
    if (!line) continue;
    doc.has_explicit_policy = doc.has_explicit_policy || line->explicit_policy;
    doc.uses_asn = doc.uses_asn || is_asn_rule_line(line->line);
    doc.lines.push_back(std::move(line->line));
  }
  // A text that yields no usable line gives a default RemoteRuleDoc, just like an empty body.
  if (doc.lines.empty()) return RemoteRuleDoc{};
  doc.document = json::OrderedValue::object();
  doc.rules_in_doc = saturated_count(doc.lines.size());
  // Plain lines have no structure tied to either engine, hence Agnostic.
  doc.engine = RuleDocEngine::Agnostic;
  doc.format = format;
  return doc;
}

RemoteRuleDoc parse_remote_rule_doc(std::string_view source, RuleAction action) {
  // Bodies come from the network; a stray byte must not leave the document
  // unwritable as YAML later.
  std::string repaired;
  if (!unicode::is_valid_utf8(source)) {
    repaired = unicode::from_utf8_lossy(source);
    source = repaired;
  }
  const std::string_view text = unicode::trim(source);
  // A blank body, even after repair, gives a default RemoteRuleDoc.
  if (text.empty()) return RemoteRuleDoc{};

  if (!may_be_yaml_mapping(text)) {
    return rule_lines_to_doc(split_lines(text), action, RuleDocFormat::List);
  }
  // A payload's items become rule lines as they are read: a large list is
  // never held whole as a value.
  std::vector<std::string> items;
  // The callback receives each streamed "payload" item; nulls and collections are skipped, so
  // items can be shorter than the list.
  auto root = yaml::read_streaming(text, "payload", [&items](const yaml::Node& item) {
    if (std::optional<std::string> line = payload_item_text(item))
      items.push_back(std::move(*line));
  });
  if (root && root->is_object()) {
    // This check runs before engine detection, so a mapping that has both a payload list and
    // configuration keys is treated as a payload.
    if (const auto payload = root->find("payload"); payload != root->end() && payload->is_array()) {
      return rule_lines_to_doc(items, action, RuleDocFormat::Payload);
    }
    const RuleDocEngine engine = engine_of(*root);
    if (engine != RuleDocEngine::Unknown) {
      std::vector<std::string> top_keys;
      top_keys.reserve(root->size());
      // The top keys are copied before the root is moved into the reducer, which drops every key
      // outside the rule sections.
      for (auto it = root->begin(); it != root->end(); ++it) top_keys.push_back(it.key());
      RemoteRuleDoc doc = engine == RuleDocEngine::Clash
                              ? clash_config_doc(std::move(*root), action)
                              : singbox_config_doc(std::move(*root));
      doc.top_keys = std::move(top_keys);
      return doc;
    }
  }
  // A mapping of unknown engine, a YAML result that is not a mapping, or a failed read all fall
  // back to plain lines over the same trimmed text.
  return rule_lines_to_doc(split_lines(text), action, RuleDocFormat::List);
}

}  // namespace quelt::rules
