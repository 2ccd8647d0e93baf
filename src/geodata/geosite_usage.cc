/*
 * Scans mihomo configuration text line by line for uses of GeoSite and ASN data. Each trimmed line
 * goes to line_uses_geosite, which finds every case-insensitive "geosite," or "geosite:" and asks
 * the matching form test whether a category follows. scan_geo_needs also reads the rule type of "-
 * " items. Both scans stop at the first line that settles their answer.
 */
#include "geodata/geosite_usage.h"

#include <cstddef>

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace quelt::geodata {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A line break or a quote ends a value rather than naming a category.
bool is_terminator(char c) { return c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\''; }

std::size_t skip_blanks(std::string_view line, std::size_t at) {
  while (at < line.size() && is_blank(line[at])) ++at;
  return at;
}

// Example: in "GEOSITE, cn" the blank is skipped and 'c' counts. A line ending in "geosite, "
// reaches the end and does not count.
bool comma_form_counts(std::string_view line, std::size_t after) {
  std::size_t next = skip_blanks(line, after);
  return next < line.size() && !is_terminator(line[next]);
}

bool colon_form_counts(std::string_view line, std::size_t after) {
  if (after == line.size()) return true;
  std::size_t next = skip_blanks(line, after);
  if (next == line.size() || line[next] == '[') return true;
  // When blanks separate the colon from a value, the value does not count: for "geosite: cn",
  // `next` lies past `after` and the result is false.
  return next == after && !is_terminator(line[after]);
}

// Calls `visit` with each line of the text, trimmed; stops when it returns
// true.
template <class F>
void for_each_trimmed_line(std::string_view text, F&& visit) {
  for (;;) {
    std::size_t end = text.find('\n');
    // substr with npos takes the rest, so the last line is visited even without a trailing line
    // feed. A text that ends in a line feed also visits a final empty line.
    if (visit(unicode::trim(text.substr(0, end)))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The rule type of a rule item line ("- IP-ASN,123,DIRECT"), or empty.
std::string_view rule_item_type(std::string_view line) {
  if (!line.starts_with("- ")) return {};
  std::string_view rest = unicode::trim(line.substr(2));
  while (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
  // Example: - "GEOSITE,cn,DIRECT" loses its leading quote and yields GEOSITE.
  return unicode::trim(rest.substr(0, rest.find(',')));
}

}  // namespace

bool line_uses_geosite(std::string_view line) {
  constexpr std::string_view kComma = "geosite,";
  constexpr std::string_view kColon = "geosite:";
  // A line shorter than "geosite," cannot hold either form.
  if (line.size() < kComma.size()) return false;
  for (std::size_t at = ascii::ifind(line, kComma, 0); at != std::string_view::npos;
       at = ascii::ifind(line, kComma, at + kComma.size())) {
    if (comma_form_counts(line, at + kComma.size())) return true;
  }
  for (std::size_t at = ascii::ifind(line, kColon, 0); at != std::string_view::npos;
       at = ascii::ifind(line, kColon, at + kColon.size())) {
    if (colon_form_counts(line, at + kColon.size())) return true;
  }
  return false;
}

bool config_uses_geosite(std::string_view text) {
  bool uses = false;
  for_each_trimmed_line(text,
                        [&](std::string_view line) { return uses = line_uses_geosite(line); });
  return uses;
}

GeoNeeds scan_geo_needs(std::string_view config_text) {
  GeoNeeds needs;
  for_each_trimmed_line(config_text, [&](std::string_view line) {
    if (line_uses_geosite(line)) needs.geosite = true;
    std::string_view type = rule_item_type(line);
    if (ascii::iequals(type, "GEOSITE")) needs.geosite = true;
    if (ascii::iequals(type, "IP-ASN") || ascii::iequals(type, "SRC-IP-ASN")) needs.asn = true;
    return needs.geosite && needs.asn;
  });
  return needs;
}

}  // namespace quelt::geodata
