# The two TUN launch paths keep the same start-failure helper in their
# anonymous namespaces: one is compiled on its own rather than in a unity
# batch.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/engine/tun_helper_launch.cc PROPERTIES
  SKIP_UNITY_BUILD_INCLUSION ON)
