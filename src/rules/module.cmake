# Embeds the built-in default rules document (src/rules/data/default_rules.json)
# into quelt_rules. default_rules_blob.cc pulls the file in with the
# assembler's .incbin; the file's SHA-256 goes in as a compile definition so
# that ccache, which never sees the included bytes, misses when they change.
set(quelt_rules_json ${PROJECT_SOURCE_DIR}/src/rules/data/default_rules.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${quelt_rules_json})
file(SHA256 ${quelt_rules_json} quelt_rules_json_sha256)
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/rules/default_rules_blob.cc PROPERTIES
  OBJECT_DEPENDS ${quelt_rules_json}
  COMPILE_DEFINITIONS "QUELT_DEFAULT_RULES_JSON=\"${quelt_rules_json}\";QUELT_DEFAULT_RULES_SHA256=\"${quelt_rules_json_sha256}\"")

# Both keep their own copy of the main-group placeholder and the built-in
# policy list in their anonymous namespaces: compiled apart from the unity
# batches.
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/src/rules/rule_targets.cc
  ${PROJECT_SOURCE_DIR}/src/rules/template_groups.cc
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
