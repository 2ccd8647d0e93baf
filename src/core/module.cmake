# The core keeps one folder per area (fetch/, session/, ...) beside the
# facade's own files; their sources belong to the same library.
file(GLOB quelt_core_area_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/core/*/*.cc)
if(quelt_core_area_sources)
  target_sources(quelt_core PRIVATE ${quelt_core_area_sources})
endif()
