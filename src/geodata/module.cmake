# Embeds the geodata files of src/geodata/assets into quelt_geodata.
# embedded_geo_blob.cc pulls each file in with the assembler's .incbin; the
# files' SHA-256 sums go in as a compile definition so that ccache, which
# never sees the included bytes, misses when a file changes.
set(quelt_geo_asset_dir ${PROJECT_SOURCE_DIR}/src/geodata/assets)
set(quelt_geo_asset_files
  ${quelt_geo_asset_dir}/geoip-cn.mrs
  ${quelt_geo_asset_dir}/geosite-cn.mrs
  ${quelt_geo_asset_dir}/geosite-category-ads-all.mrs
  ${quelt_geo_asset_dir}/geoip.metadb
  ${quelt_geo_asset_dir}/geosite.dat)
set(quelt_geo_asset_sums "")
foreach(file ${quelt_geo_asset_files})
  file(SHA256 ${file} sum)
  string(APPEND quelt_geo_asset_sums "${sum}")
endforeach()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quelt_geo_asset_files})
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/geodata/embedded_geo_blob.cc PROPERTIES
  OBJECT_DEPENDS "${quelt_geo_asset_files}"
  COMPILE_DEFINITIONS "QUELT_GEO_ASSET_DIR=\"${quelt_geo_asset_dir}\";QUELT_GEO_ASSETS_SHA256=\"${quelt_geo_asset_sums}\"")
