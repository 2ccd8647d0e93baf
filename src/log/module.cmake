# Generates log/telemetry_build_settings.h: the default telemetry DSN (build
# setting QUELT_TELEMETRY_DSN, built-in default QUELT_DEFAULT_TELEMETRY_DSN)
# and the short commit id of the build. The DSN is held in two tables, never
# whole: byte j of table A XORed with byte j of table B is the DSN's byte at
# position (size - 1 - j). telemetry.cc reassembles it at run time.

set(quelt_dsn "${QUELT_TELEMETRY_DSN}")
if(quelt_dsn STREQUAL "")
  set(quelt_dsn "${QUELT_DEFAULT_TELEMETRY_DSN}")
endif()
string(LENGTH "${quelt_dsn}" quelt_dsn_size)
if(quelt_dsn_size EQUAL 0)
  message(FATAL_ERROR "the default telemetry DSN must not be empty")
endif()
string(HEX "${quelt_dsn}" quelt_dsn_hex)

set(quelt_dsn_table_a "")
set(quelt_dsn_table_b "")
set(quelt_dsn_mask "")
math(EXPR quelt_dsn_last "${quelt_dsn_size} - 1")
foreach(j RANGE 0 ${quelt_dsn_last})
  math(EXPR chunk "${j} / 32")
  math(EXPR within "(${j} % 32) * 2")
  if(within EQUAL 0)
    string(SHA256 quelt_dsn_mask "quelt-dsn-mask:${chunk}:${quelt_dsn}")
  endif()
  string(SUBSTRING "${quelt_dsn_mask}" ${within} 2 mask_hex)
  math(EXPR position "(${quelt_dsn_size} - 1 - ${j}) * 2")
  string(SUBSTRING "${quelt_dsn_hex}" ${position} 2 byte_hex)
  math(EXPR a "0x${byte_hex} ^ 0x${mask_hex}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR b "0x${mask_hex}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND quelt_dsn_table_a "${a}, ")
  string(APPEND quelt_dsn_table_b "${b}, ")
endforeach()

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
inline constexpr std::size_t kDsnSize = ${quelt_dsn_size};
inline constexpr std::uint8_t kDsnTableA[] = {${quelt_dsn_table_a}};
inline constexpr std::uint8_t kDsnTableB[] = {${quelt_dsn_table_b}};
// The short commit id of the build.
inline constexpr std::string_view kGitHash = \"${quelt_git_hash}\";
}  // namespace quelt::telemetry_build
" @ONLY)
