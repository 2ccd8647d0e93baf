/*
 * Holds the on-demand geo database table, GeoSite data then ASN data, with download paths,
 * accepted size bounds and content formats.
 */
#include "geodata/geo_asset_spec.h"

namespace quelt::geodata {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Row order matters: mirror probes use the path of row 0.
constexpr GeoAssetSpec kTable[] = {
    {.name = kGeositeAssetName,
     .release_path = "MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat",
     .min_size = 2 * kMiB,
     .max_size = 64 * kMiB,
     .kind = GeoAssetKind::Dat},
    {.name = kAsnAssetName,
     .release_path = "MetaCubeX/meta-rules-dat/releases/download/latest/GeoLite2-ASN.mmdb",
     .min_size = 4 * kMiB,
     .max_size = 64 * kMiB,
     .kind = GeoAssetKind::Mmdb},
};

}  // namespace

std::span<const GeoAssetSpec> geo_asset_table() { return kTable; }

}  // namespace quelt::geodata
