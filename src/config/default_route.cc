/*
 * Picks the IPv4 default-route interface from a table in /proc/net/route form. Each line is split
 * on blanks, and only rows whose destination (field 1) and mask (field 7) are both all zeros
 * qualify; the interface must not be excluded, and the Flags must not lack the up bit. The
 * qualifying route with the lowest metric wins. default_route_interface reads the file with a size
 * cap and rejects text that is not valid UTF-8 before handing it to default_route_interface_in.
 */
#include "config/default_route.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/unicode.h"

namespace quelt::config {
namespace {

// The table is a few lines per route; anything larger is not a route table.
constexpr std::size_t kMaxTableBytes = 1 << 20;

constexpr std::string_view kDefaultRoute = "00000000";
constexpr std::uint32_t kRouteUp = 0x1;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of blanks separate fields, and leading or trailing blanks give no empty field, so
// "eth0\t00000000 " yields two fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Loopback, mihomo's own "Meta" device, our TUN device and any other TUN:
// DIRECT traffic bound to one of these would loop back into the engine.
bool never_chosen(std::string_view iface) {
  // The name is lowered first, so "TUN0" and "Lo" are excluded like their lower-case forms.
  const std::string name = ascii::lower(iface);
  return name == "lo" || name == "meta" || name == "quelt_tun" || name.starts_with("tun") ||
         name.starts_with("utun");
}

// An optional '+' then digits of the base, within `maximum`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base,
                                            std::uint64_t maximum) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // The overflow check comes before the multiply: with maximum 255 and base 10, "256" fails at
    // its last digit because 25 > (255 - 6) / 10 = 24, while "255" passes since 25 > 25 is false.
    if (value > (maximum - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

}  // namespace

std::optional<std::string> default_route_interface_in(std::string_view table) {
  std::optional<std::string_view> best;
  std::uint64_t best_metric = 0;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> fields = split_fields(line);
    // Rows with fewer than eight fields are skipped; the header row has enough fields but fails
    // the zero-destination test below.
    if (fields.size() < 8) continue;
    if (fields[1] != kDefaultRoute || fields[7] != kDefaultRoute) continue;
    if (never_chosen(fields[0])) continue;
    // A Flags column we cannot read does not rule the route out.
    if (const auto flags = parse_unsigned(fields[3], 16, std::numeric_limits<std::uint32_t>::max());
        flags && (*flags & kRouteUp) == 0) {
      continue;
    }
    // An unreadable Metric counts as the largest value, so that route loses to any qualifying
    // route whose metric reads smaller.
    const std::uint64_t metric =
        parse_unsigned(fields[6], 10, std::numeric_limits<std::uint64_t>::max())
            .value_or(std::numeric_limits<std::uint64_t>::max());
    // Strict less-than keeps the first of equal metrics.
    if (!best || metric < best_metric) {
      best = fields[0];
      best_metric = metric;
    }
  }
  if (!best) return std::nullopt;
  return std::string(*best);
}

std::optional<std::string> default_route_interface(const std::filesystem::path& route_table) {
  auto text = fs::read_file(route_table, kMaxTableBytes);
  if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
  return default_route_interface_in(*text);
}

}  // namespace quelt::config
