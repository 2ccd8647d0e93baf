#pragma once
// The whole geo databases that a configuration may need beyond the embedded
// rule sets, and the formats a downloaded geodata file is checked against.

#include <cstdint>
#include <span>
#include <string_view>

namespace quelt::geodata {

// The format of a geodata file, as its content test knows it.
enum class GeoAssetKind : std::uint8_t {
  Mrs = 0,   // mihomo rule set: one zstd frame holding the "MRS" body
  Mmdb = 1,  // MaxMind DB
  Srs = 2,   // sing-box rule set
  Dat = 3,   // v2ray GeoSite or GeoIP list (protocol buffers)
};

// One row of the on-demand asset table.
struct GeoAssetSpec {
  // File name in the engine's home directory; also the manifest key.
  std::string_view name;
  // Appended, after a "/", to a download prefix.
  std::string_view release_path;
  // Smallest accepted file size in bytes.
  std::uint64_t min_size = 0;
  // Largest accepted declared, received and stored size in bytes.
  std::uint64_t max_size = 0;
  GeoAssetKind kind = GeoAssetKind::Dat;
};

inline constexpr std::string_view kGeositeAssetName = "geosite.dat";
inline constexpr std::string_view kAsnAssetName = "ASN.mmdb";

// "geosite.dat" (GeoSite data), then "ASN.mmdb" (autonomous-system data,
// published as "GeoLite2-ASN.mmdb" and stored under the name mihomo looks
// for).
std::span<const GeoAssetSpec> geo_asset_table();

}  // namespace quelt::geodata
