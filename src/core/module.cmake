# The core keeps one folder per area (fetch/, session/, ...) beside the
# facade's own files; their sources belong to the same library.
file(GLOB quelt_core_area_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/core/*/*.cc)
if(quelt_core_area_sources)
  target_sources(quelt_core PRIVATE ${quelt_core_area_sources})
endif()

# Generates core/app_config_build_settings.h from the app configuration
# build settings (QUELT_APP_CONFIG_URLS, empty: none; QUELT_BUNDLED_APP_CONFIG,
# empty: its built-in default), each held in two tables as quelt_split_text
# lays them out. settings/app_config_source.cc reassembles them.
set(quelt_app_config_urls "${QUELT_APP_CONFIG_URLS}")
set(quelt_bundled_app_config "${QUELT_BUNDLED_APP_CONFIG}")
if(quelt_bundled_app_config STREQUAL "")
  set(quelt_bundled_app_config "${QUELT_DEFAULT_BUNDLED_APP_CONFIG}")
endif()
quelt_split_text(quelt_urls_table app-config-urls "${quelt_app_config_urls}")
quelt_split_text(quelt_bundled_table bundled-app-config "${quelt_bundled_app_config}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/core/app_config_build_settings.h
     CONTENT "// Generated from the app configuration build settings; do not edit.
#pragma once
#include <cstddef>
#include <cstdint>
namespace quelt::app_config_build {
inline constexpr std::size_t kUrlsSize = ${quelt_urls_table_size};
inline constexpr std::uint8_t kUrlsTableA[] = {${quelt_urls_table_a}0};
inline constexpr std::uint8_t kUrlsTableB[] = {${quelt_urls_table_b}0};
inline constexpr std::size_t kBundledSize = ${quelt_bundled_table_size};
inline constexpr std::uint8_t kBundledTableA[] = {${quelt_bundled_table_a}0};
inline constexpr std::uint8_t kBundledTableB[] = {${quelt_bundled_table_b}0};
}  // namespace quelt::app_config_build
" @ONLY)
