# The two TUN launch paths keep the same start-failure helper in their
# anonymous namespaces: one is compiled on its own rather than in a unity
# batch.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/engine/tun_helper_launch.cc PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)

# What the engine's launch records and listeners are judged by, in plain C
# library code: the front executable links it alone to answer `proxy-port`
# (cli/main.cc), and the engine library carries the same objects for every
# other caller.
file(GLOB engine_ownership_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/engine/ownership/*.cc)
add_library(quelt_engine_ownership OBJECT ${engine_ownership_sources})
target_include_directories(quelt_engine_ownership PUBLIC ${PROJECT_SOURCE_DIR}/src)
# No exceptions or RTTI: nothing here may need the C++ runtime.
target_compile_options(quelt_engine_ownership PRIVATE -fno-exceptions -fno-rtti)
target_link_libraries(quelt_engine PUBLIC quelt_engine_ownership)
