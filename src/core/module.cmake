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
quelt_write_app_config_header(${PROJECT_BINARY_DIR}/generated/core/app_config_build_settings.h
  "${quelt_app_config_urls}" "${quelt_bundled_app_config}")
# Its own object in the library, so that a test build of the program can
# link its own copy, made from other settings, in its place.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/core/settings/app_config_source.cc
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
