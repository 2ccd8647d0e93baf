#pragma once
// The geodata files the program carries inside itself, so that mihomo finds
// its rule sets and GeoIP data without a network. The bytes live in
// read-only data for the life of the process.

#include <span>
#include <string_view>

namespace quelt::geodata {

struct EmbeddedGeoAsset {
  std::string_view name;     // file name in the engine's home directory
  std::string_view content;  // the whole file
};

// "geoip-cn.mrs", "geosite-cn.mrs", "geosite-category-ads-all.mrs" (mihomo
// rule sets) and "geoip.metadb" (a MaxMind DB), in this order: the files
// released for every generated configuration and engine start.
std::span<const EmbeddedGeoAsset> always_released_geo_assets();

// "geosite.dat", the whole GeoSite list, released only when a configuration
// uses GeoSite data and at every engine start.
const EmbeddedGeoAsset& embedded_geosite();

}  // namespace quelt::geodata
