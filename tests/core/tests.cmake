# The core tests run the stand-in engine as `mihomo` and link its harness.
add_dependencies(core_tests engine-double)
target_sources(core_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/engine_double/engine_double_harness.cc)
target_compile_definitions(core_tests PRIVATE
  ENGINE_DOUBLE_PATH="$<TARGET_FILE:engine-double>")
# Tests of the core's areas mirror them: tests/core/AREA/*_test.cc.
file(GLOB quelt_core_area_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/core/*/*_test.cc)
if(quelt_core_area_tests)
  target_sources(core_tests PRIVATE ${quelt_core_area_tests})
endif()
