# Generates foundation/storage_secret_tables.h from the storage key and IV
# build settings. No table holds a value: byte j of the two tables, XORed
# together and with a term of j, then rotated right by a per-position amount,
# is the value's byte at position (j * stride + offset) mod size.
# storage_secret.cc reassembles the bytes at run time with the same
# parameters, which the header carries.

function(quelt_secret_hex out_var setting default_hex digits)
  set(hex "${setting}")
  if(hex STREQUAL "")
    set(hex "${default_hex}")
  endif()
  string(TOLOWER "${hex}" hex)
  string(LENGTH "${hex}" length)
  if(NOT length EQUAL digits OR NOT hex MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "storage secret setting must be ${digits} hex digits")
  endif()
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

# Appends to out_var the C++ definitions of <prefix>TableA/B and the assembly
# parameters for the value `hex` of `size` bytes.
function(quelt_secret_tables out_var prefix hex size stride offset)
  # A deterministic mask keeps the header stable across reconfigures.
  string(SHA256 mask_hex "quelt-secret-mask:${prefix}:${hex}")
  set(table_a "")
  set(table_b "")
  math(EXPR last "${size} - 1")
  foreach(j RANGE 0 ${last})
    math(EXPR position "(${j} * ${stride} + ${offset}) % ${size}")
    math(EXPR hex_at "${position} * 2")
    string(SUBSTRING "${hex}" ${hex_at} 2 byte_hex)
    math(EXPR value "0x${byte_hex}")
    math(EXPR rotation "(${j} * 3) % 7 + 1")
    math(EXPR rotated "((${value} << ${rotation}) | (${value} >> (8 - ${rotation}))) & 255")
    math(EXPR mask_at "${j} * 2")
    string(SUBSTRING "${mask_hex}" ${mask_at} 2 mask_byte_hex)
    math(EXPR mask "0x${mask_byte_hex}")
    math(EXPR term "(${j} * 157 + 91) & 255")
    math(EXPR a "${rotated} ^ ${mask} ^ ${term}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR b "${mask}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND table_a "${a}, ")
    string(APPEND table_b "${b}, ")
  endforeach()
  set(text "${${out_var}}")
  string(APPEND text
    "inline constexpr std::size_t k${prefix}Size = ${size};\n"
    "inline constexpr std::size_t k${prefix}Stride = ${stride};\n"
    "inline constexpr std::size_t k${prefix}Offset = ${offset};\n"
    "inline constexpr std::uint8_t k${prefix}TableA[] = {${table_a}};\n"
    "inline constexpr std::uint8_t k${prefix}TableB[] = {${table_b}};\n")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

quelt_secret_hex(quelt_key_hex "${QUELT_STORAGE_KEY_HEX}" "${QUELT_DEFAULT_STORAGE_KEY_HEX}" 64)
quelt_secret_hex(quelt_iv_hex "${QUELT_STORAGE_IV_HEX}" "${QUELT_DEFAULT_STORAGE_IV_HEX}" 32)
quelt_secret_hex(quelt_default_key_hex "" "${QUELT_DEFAULT_STORAGE_KEY_HEX}" 64)
string(SHA256 quelt_default_key_digest "${quelt_default_key_hex}")

string(CONCAT quelt_secret_header
  "// Generated from the storage key and IV build settings; do not edit.\n"
  "#pragma once\n#include <cstddef>\n#include <cstdint>\n#include <string_view>\n"
  "namespace quelt::storage_secret {\n")
quelt_secret_tables(quelt_secret_header StorageKey "${quelt_key_hex}" 32 13 5)
quelt_secret_tables(quelt_secret_header StorageIv "${quelt_iv_hex}" 16 7 3)
string(APPEND quelt_secret_header
  "// SHA-256 of the default key's lower-case hex text.\n"
  "inline constexpr std::string_view kDefaultKeyHexSha256 = \"${quelt_default_key_digest}\";\n"
  "}  // namespace quelt::storage_secret\n")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/foundation/storage_secret_tables.h
     CONTENT "${quelt_secret_header}" @ONLY)
