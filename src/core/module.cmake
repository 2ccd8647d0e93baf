# The core's areas live in folders of their own (session/, fetch/,
# sources/, ...); their sources join the one core library.
file(GLOB core_area_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/core/*/*.cc)
target_sources(quelt_core PRIVATE ${core_area_sources})
