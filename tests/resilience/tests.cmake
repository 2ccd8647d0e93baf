# The resilience tests run the stand-in engine as the pre-proxy's engine and
# link its harness.
add_dependencies(resilience_tests engine-double)
target_sources(resilience_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/engine_double/engine_double_harness.cc)
target_compile_definitions(resilience_tests PRIVATE
  ENGINE_DOUBLE_PATH="$<TARGET_FILE:engine-double>")
