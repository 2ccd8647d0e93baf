// The bytes of the embedded geodata files, placed in read-only data by the
// assembler (module.cmake passes the directory). Data files stay data: they
// are replaced by copying a file, not by regenerating source.

#include "geodata/embedded_geo_assets.h"

#ifndef QUELT_GEO_ASSET_DIR
#error "QUELT_GEO_ASSET_DIR must name the directory of the embedded geodata files"
#endif

// clang-format off
#define QUELT_GEO_BLOB(symbol, file)                      \
  ".globl " symbol "_begin\n"                             \
  ".hidden " symbol "_begin\n"                            \
  ".globl " symbol "_end\n"                               \
  ".hidden " symbol "_end\n"                              \
  ".balign 16\n"                                          \
  symbol "_begin:\n"                                      \
  ".incbin \"" QUELT_GEO_ASSET_DIR "/" file "\"\n"        \
  symbol "_end:\n"

// Inside one read-only allocated section, emits for each of the five files a 16-byte aligned begin
// label, the file's raw bytes through .incbin and an end label. The labels are global so they can
// be linked, but hidden, so they stay out of the exported symbols. .popsection returns to the
// section that was active before.
__asm__(
    ".pushsection .rodata.quelt_geo_assets,\"a\",@progbits\n"
    QUELT_GEO_BLOB("quelt_geo_geoip_cn", "geoip-cn.mrs")
    QUELT_GEO_BLOB("quelt_geo_geosite_cn", "geosite-cn.mrs")
    QUELT_GEO_BLOB("quelt_geo_ads_all", "geosite-category-ads-all.mrs")
    QUELT_GEO_BLOB("quelt_geo_geoip_metadb", "geoip.metadb")
    QUELT_GEO_BLOB("quelt_geo_geosite_dat", "geosite.dat")
    ".popsection\n");
// clang-format on

#undef QUELT_GEO_BLOB

// C linkage keeps these names equal to the assembly labels; only their addresses are used.
extern "C" const char quelt_geo_geoip_cn_begin[];
extern "C" const char quelt_geo_geoip_cn_end[];
extern "C" const char quelt_geo_geosite_cn_begin[];
extern "C" const char quelt_geo_geosite_cn_end[];
extern "C" const char quelt_geo_ads_all_begin[];
extern "C" const char quelt_geo_ads_all_end[];
extern "C" const char quelt_geo_geoip_metadb_begin[];
extern "C" const char quelt_geo_geoip_metadb_end[];
extern "C" const char quelt_geo_geosite_dat_begin[];
extern "C" const char quelt_geo_geosite_dat_end[];

namespace quelt::geodata {
namespace {

// The end label sits right after the last included byte, so the difference is the file's exact
// length.
std::string_view bytes(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

std::span<const EmbeddedGeoAsset> always_released_geo_assets() {
  // Built once, on the first call; the labels are addresses fixed at link time, so the views stay
  // valid for the whole process.
  static const EmbeddedGeoAsset assets[] = {
      {"geoip-cn.mrs", bytes(quelt_geo_geoip_cn_begin, quelt_geo_geoip_cn_end)},
      {"geosite-cn.mrs", bytes(quelt_geo_geosite_cn_begin, quelt_geo_geosite_cn_end)},
      {"geosite-category-ads-all.mrs", bytes(quelt_geo_ads_all_begin, quelt_geo_ads_all_end)},
      {"geoip.metadb", bytes(quelt_geo_geoip_metadb_begin, quelt_geo_geoip_metadb_end)},
  };
  return assets;
}

// Kept apart from the four always released files because it is released under other conditions.
const EmbeddedGeoAsset& embedded_geosite() {
  static const EmbeddedGeoAsset asset{
      "geosite.dat", bytes(quelt_geo_geosite_dat_begin, quelt_geo_geosite_dat_end)};
  return asset;
}

}  // namespace quelt::geodata
