# Build settings: values built into the program that a build may change.
# They are hex text so that no source file ever holds them whole; the
# generator below splits each into tables that the code reassembles at run
# time. Defaults are filled in by the modules that own the values.
#
# The storage key and IV encrypt every store and cache and key the log files:
# files written under one key are read only by a build with the same key.
# The defaults stay defined apart from the cache variables so that a build
# with its own key still knows the default one (to tell which it uses).
set(QUELT_DEFAULT_STORAGE_KEY_HEX "abd83a55c69a2c3c648fcd6ee71cbbab2b05b71dc5e34f78711fb7ad5f28c097")
set(QUELT_DEFAULT_STORAGE_IV_HEX "c76c8e4ff5e4872fa9bc33b28d8df64f")
set(QUELT_STORAGE_KEY_HEX "${QUELT_DEFAULT_STORAGE_KEY_HEX}" CACHE STRING "Storage key, 64 hex digits (empty: built-in default)")
set(QUELT_STORAGE_IV_HEX "${QUELT_DEFAULT_STORAGE_IV_HEX}" CACHE STRING "Storage IV, 32 hex digits (empty: built-in default)")
#
# The telemetry DSN that error reports go to unless the QUELT_TELEMETRY_DSN
# environment variable names another (an empty one switches telemetry off).
set(QUELT_DEFAULT_TELEMETRY_DSN "https://e07b5d2a9c13f8e6d4b0a7c25e91f3d8@telemetry.brenmor.net/1")
set(QUELT_TELEMETRY_DSN "${QUELT_DEFAULT_TELEMETRY_DSN}" CACHE STRING "Default telemetry DSN (empty: built-in default)")
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated)
#
# The operator's remote application configuration: the addresses the
# document is fetched from at start-up (joined by ","), and the built-in
# copy used when none answers, in the at-rest form of the stores (Base64 of
# its AES encryption under the default storage key; a build with its own key
# sets its own copy, or a plain JSON document). The QUELT_APP_CONFIG_URLS
# and QUELT_BUNDLED_APP_CONFIG environment variables replace them when set,
# even empty.
set(QUELT_DEFAULT_APP_CONFIG_URLS "https://brenmor-config.oss-cn-hangzhou.aliyuncs.com/app/config.json,https://brenmor-config-1301.cos.ap-shanghai.myqcloud.com/app/config.json")
set(QUELT_DEFAULT_BUNDLED_APP_CONFIG "PuZqx/emQ9H7uOib6Z3ZTyausk/Nm4+L3h/HycOayPV+/7BsZGmqE5XK+qoLeRtf41SLgS3rhzOPhuUgEPHprXTUU+m5XsMX6TQA3B4TTYzFo/fk5dap1vJMZavb4zOiCyvYkap+lxiYySYLMpMikwh9Ev2xrkSCaQpQgJEgYLee6QyIOhPaBHS5Gu+LnI0cdZKXVAeWO3eiSXUpzdlC2DmhXbE6Dg9vAbenHndsqgewoPTKYil4REjIyaqaxO6VhQkmYXzs6attJ2Qrq98uha0IFppLGrDFSPuxqfCbakvmroputk3Oms/MrwqepD5gl4sBk5QC8/i50IBTAz/Izkwmf/WLUNBn5tOvGxMSgeT2Y65JXdHXEvOCZw8cuY8dZvuUwAecAsEh/IKdOFz3tVlF8Mld2JZjbllr/qHAJpfHRL+AbHw2LfTLWU0md5MV9r3Rr9RoJjW+Bo8rjX0B7dhGNv3Gx1gznNcb1oz1m8F8Q2QVSxRzq2Ojne8geaDCrBPSGQyQO32tPkpb8eOe+R4t6dhLYmMBqIViNy9ynobcwM09n3texI4C3LO3DaOShxpXj6yR+Hd7tsnt20VLdTA7BjAMvlK4Qj8RC3DJz6lo629EKDwu7LjEveuLFAUhrhtTpLt8F+/wwPyPmONHpfy2hoVobQ5EocSJ9IA4kcXgiti5+E2ESsqbLj/3bDmj8D5X5hsIJ9hTph2aOLzmA6vpxBdapnhLfvjLHfVpDEaaQ5uwmsuRM2yn5yydTEd4zBYbm/Fgy9uZ3NSQNxa3TBww0I8HFWX0wlNlVlbjqQF624rA8QFM+jiA55h0yXGsGIDjqbugPvCEKo2jn62lPe0pQi8AVRyqYWjie7PFMSbBWSuwi2RS6IOIFYFpUw4LnFC0myKWb3oZXnG0nWsw+9G/xUD01g3p4/Tbee7a6KOw4Zqa32wuptscyOQCRpBLIjMkV3IHq7+ZEKumIFW0UpMfidcYp6DhmYxya2lNf/A=")
set(QUELT_APP_CONFIG_URLS "${QUELT_DEFAULT_APP_CONFIG_URLS}" CACHE STRING "Default app configuration URLs, joined by ',' (empty: built-in default)")
set(QUELT_BUNDLED_APP_CONFIG "${QUELT_DEFAULT_BUNDLED_APP_CONFIG}" CACHE STRING "Built-in app configuration document (empty: built-in default)")

# Splits `text` into two byte tables so that no source holds it whole: byte
# j of table A XORed with byte j of table B is the text's byte at position
# (size - 1 - j). Sets <out>_size, <out>_a and <out>_b (comma-separated hex
# bytes, each followed by ", "). `label` keys the masks.
function(quelt_split_text out label text)
  string(LENGTH "${text}" size)
  set(table_a "")
  set(table_b "")
  if(size GREATER 0)
    string(HEX "${text}" text_hex)
    set(mask "")
    math(EXPR last "${size} - 1")
    foreach(j RANGE 0 ${last})
      math(EXPR chunk "${j} / 32")
      math(EXPR within "(${j} % 32) * 2")
      if(within EQUAL 0)
        string(SHA256 mask "quelt-${label}-mask:${chunk}:${text}")
      endif()
      string(SUBSTRING "${mask}" ${within} 2 mask_hex)
      math(EXPR position "(${size} - 1 - ${j}) * 2")
      string(SUBSTRING "${text_hex}" ${position} 2 byte_hex)
      math(EXPR a "0x${byte_hex} ^ 0x${mask_hex}" OUTPUT_FORMAT HEXADECIMAL)
      string(APPEND table_a "${a}, ")
      string(APPEND table_b "0x${mask_hex}, ")
    endforeach()
  endif()
  set(${out}_size "${size}" PARENT_SCOPE)
  set(${out}_a "${table_a}" PARENT_SCOPE)
  set(${out}_b "${table_b}" PARENT_SCOPE)
endfunction()

# Writes the header app_config_source.cc reads to `path`: the addresses
# `urls` (joined by ",") and the built-in document `bundled`, each split by
# quelt_split_text.
function(quelt_write_app_config_header path urls bundled)
  quelt_split_text(quelt_urls_table app-config-urls "${urls}")
  quelt_split_text(quelt_bundled_table bundled-app-config "${bundled}")
  file(CONFIGURE OUTPUT ${path}
       CONTENT "// Generated from the app configuration build settings; do not edit.
#pragma once
#include <cstddef>
#include <cstdint>
namespace quelt::app_config_build {
inline constexpr std::size_t kUrlsSize = ${quelt_urls_table_size};
inline constexpr std::uint8_t kUrlsTableA[] = {${quelt_urls_table_a}0};
inline constexpr std::uint8_t kUrlsTableB[] = {${quelt_urls_table_b}0};
inline constexpr std::size_t kBundledSize = ${quelt_bundled_table_size};
inline constexpr std::uint8_t kBundledTableA[] = {${quelt_bundled_table_a}0};
inline constexpr std::uint8_t kBundledTableB[] = {${quelt_bundled_table_b}0};
}  // namespace quelt::app_config_build
" @ONLY)
endfunction()
