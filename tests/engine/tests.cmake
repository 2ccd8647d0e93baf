# The engine tests run the stand-in engine as `mihomo` and link its harness.
add_dependencies(engine_tests engine-double)
target_sources(engine_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/engine_double/engine_double_harness.cc)
target_compile_definitions(engine_tests PRIVATE
  ENGINE_DOUBLE_PATH="$<TARGET_FILE:engine-double>")
# The plain record and listener readers (src/engine/ownership/).
file(GLOB engine_ownership_tests CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/engine/ownership/*_test.cc)
target_sources(engine_tests PRIVATE ${engine_ownership_tests})
