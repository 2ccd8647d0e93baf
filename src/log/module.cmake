# Generates log/telemetry_build_settings.h: the default telemetry DSN (build
# setting QUELT_TELEMETRY_DSN; empty: none, telemetry off) and the short
# commit id of the build. The DSN is held in two tables, never whole: byte j
# of table A XORed with byte j of table B is the DSN's byte at position
# (size - 1 - j). telemetry.cc reassembles it at run time.

quelt_split_text(quelt_dsn_table dsn "${QUELT_TELEMETRY_DSN}")

set(quelt_git_hash "${QUELT_BUILD_GIT_HASH}")
if(quelt_git_hash STREQUAL "")
  execute_process(COMMAND git rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE quelt_git_hash
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE quelt_git_result
                  ERROR_QUIET)
  if(NOT quelt_git_result EQUAL 0)
    set(quelt_git_hash "")
  endif()
endif()
string(TOLOWER "${quelt_git_hash}" quelt_git_hash)
if(quelt_git_hash MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]")
  string(SUBSTRING "${quelt_git_hash}" 0 7 quelt_git_hash)
else()
  set(quelt_git_hash "0000000")
endif()

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/log/telemetry_build_settings.h
     CONTENT "// Generated from the telemetry build settings; do not edit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
namespace quelt::telemetry_build {
inline constexpr std::size_t kDsnSize = ${quelt_dsn_table_size};
inline constexpr std::uint8_t kDsnTableA[] = {${quelt_dsn_table_a}0};
inline constexpr std::uint8_t kDsnTableB[] = {${quelt_dsn_table_b}0};
// The short commit id of the build.
inline constexpr std::string_view kGitHash = \"${quelt_git_hash}\";
}  // namespace quelt::telemetry_build
" @ONLY)
