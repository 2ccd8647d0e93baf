# The core tests run the stand-in engine as `mihomo` and link its harness.
add_dependencies(core_tests engine-double)
target_sources(core_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/engine_double/engine_double_harness.cc)
target_compile_definitions(core_tests PRIVATE
  ENGINE_DOUBLE_PATH="$<TARGET_FILE:engine-double>")
# Tests of the core's areas mirror their folders (tests/core/session/, ...).
file(GLOB core_area_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/core/*/*_test.cc)
target_sources(core_tests PRIVATE ${core_area_tests})
