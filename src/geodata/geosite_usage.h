#pragma once
// Whether a mihomo configuration needs whole geo databases: GeoSite data
// (GEOSITE rules, "geosite:" keys) or autonomous-system data (IP-ASN,
// SRC-IP-ASN rules). Pure text scans; thread-safe.

#include <string_view>

namespace quelt::geodata {

// True for a line that uses GeoSite data: a "geosite," (ASCII case ignored)
// followed, after spaces and tabs, by anything but the end of the line, a
// line break or a quote; or, only when no such comma form counts, a
// "geosite:" that ends the line, is followed by blanks to the end or by
// "[" after optional blanks, or directly by anything but a line break or a
// quote. "GEOSITE,cn,DIRECT", "geosite:cn" and "geosite: [cn]" use it;
// "geosite: cn" and a line ending in "geosite," do not.
[[nodiscard]] bool line_uses_geosite(std::string_view line);

// True when some line of the text (split at line feeds, trimmed of Unicode
// white space) uses GeoSite data.
[[nodiscard]] bool config_uses_geosite(std::string_view text);

// The whole databases a configuration needs: GeoSite data when a line uses
// it or a rule item ("- TYPE,...", leading quotes dropped) has the type
// GEOSITE; ASN data for the types IP-ASN and SRC-IP-ASN (ASCII case
// ignored). The scan stops once both are known.
struct GeoNeeds {
  bool geosite = false;
  bool asn = false;

  bool operator==(const GeoNeeds&) const = default;
};
[[nodiscard]] GeoNeeds scan_geo_needs(std::string_view config_text);

}  // namespace quelt::geodata
