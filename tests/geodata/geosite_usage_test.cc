/*
 * Tests whether configuration text refers to geosite categories, checked both line by line and for
 * whole texts, and tests scan_geo_needs, which also reports ASN rules. Each table pairs input text
 * with the expected result.
 */
#include "geodata/geosite_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::geodata {
namespace {

TEST(LineUsesGeosite, FindsCategoryReferences) {
  struct Row {
    std::string line;
    bool uses;
  };
  // A reference is the rule word geosite followed by a comma, in any case and with spaces around
  // it, or the geosite: key followed by nothing or by a bracketed list. A scalar value, a quoted
  // key, a quoted field or a bare word does not count, but a later match on the same line does.
  const std::vector<Row> rows = {
      {"GEOSITE,cn,DIRECT", true},
      {"- GeoSite, google ,PROXY", true},
      {"geosite:cn", true},
      {"geosite: [cn]", true},
      {"geosite:\t[cn, google]", true},
      {"geosite:", true},
      {"  geosite:  ", true},
      {"geosite: cn", false},
      {"\"geosite:\": x", false},
      {"'geosite:'", false},
      {"rules ending in geosite,", false},
      {"geosite,\"quoted\"", false},
      {"geosite, 'quoted' then geosite,cn", true},
      {"geosite,\r", false},
      {"geosite", false},
      {"GEOSITE", false},
      {"geoip,cn,DIRECT", false},
      {"geosite:\"cn\"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(line_uses_geosite(row.line), row.uses);
  }
}

TEST(ConfigUsesGeosite, ChecksEachTrimmedLine) {
  // CRLF endings and an ideographic space after the key are trimmed before each line is checked.
  EXPECT_TRUE(config_uses_geosite("rules:\r\n  - MATCH,DIRECT\r\n  geosite:\u3000\r\n"));
  EXPECT_TRUE(config_uses_geosite("rules:\n  - GEOSITE,cn,DIRECT"));
  EXPECT_FALSE(config_uses_geosite("rules:\n  - GEOIP,cn,DIRECT\n  - MATCH,PROXY\n"));
  EXPECT_FALSE(config_uses_geosite(""));
}

TEST(ScanGeoNeeds, ReadsRuleTypesOfRuleItems) {
  struct Row {
    std::string text;
    GeoNeeds needs;
  };
  // Only rule items count: a dash followed by a space, with the rule optionally quoted. src-ip-asn
  // counts as ASN, a domain that merely contains ip-asn does not, and neither does a dash with no
  // space after it.
  const std::vector<Row> rows = {
      {"rules:\n  - GEOSITE,google,PROXY\n  - MATCH,DIRECT", {.geosite = true, .asn = false}},
      {"rules:\n  - 'IP-ASN,123,DIRECT'", {.geosite = false, .asn = true}},
      {"rules:\n  - \"src-ip-asn , 1,DIRECT\"", {.geosite = false, .asn = true}},
      {"rules:\n  - DOMAIN,ip-asn.example,DIRECT", {.geosite = false, .asn = false}},
      {"  - IP-ASN,1,DIRECT\n  - geosite:cn", {.geosite = true, .asn = true}},
      {"-IP-ASN,1,DIRECT", {.geosite = false, .asn = false}},
      {"  - ''GEOSITE", {.geosite = true, .asn = false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(scan_geo_needs(row.text), row.needs);
  }
}

}  // namespace
}  // namespace quelt::geodata
