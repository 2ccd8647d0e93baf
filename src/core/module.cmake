# The core's areas live in folders of their own (src/core/health, ...);
# their sources belong to the same library.
file(GLOB core_area_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/core/*/*.cc)
if(core_area_sources)
  target_sources(${target} PRIVATE ${core_area_sources})
endif()
