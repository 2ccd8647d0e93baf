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
# The provider's addresses are the operator's to set: a default build names
# none, so it fetches no settings, sends no error reports and has no panel
# to log in to until a build (or, for one run, the environment variables of
# the same names) gives them.
#
# The telemetry DSN error reports go to unless the QUELT_TELEMETRY_DSN
# environment variable names another (an empty one switches telemetry off).
# Empty: telemetry off.
set(QUELT_TELEMETRY_DSN "" CACHE STRING "Telemetry DSN of error reports (empty: none, telemetry off)")
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated)
#
# The operator's remote application configuration: the addresses the
# document is fetched from at start-up (joined by ","; empty: no fetch), and
# the built-in copy used when none answers, in the at-rest form of the stores
# (Base64 of its AES encryption under the default storage key; a build with
# its own key sets its own copy, or a plain JSON document). The default copy
# names no panel, API, report or download address: only the delay test, the
# node rate display, the subscription policy and the languages. The
# QUELT_APP_CONFIG_URLS and QUELT_BUNDLED_APP_CONFIG environment variables
# replace them when set, even empty.
set(QUELT_DEFAULT_BUNDLED_APP_CONFIG "PuZqx/emQ9H7uOib6Z3ZTwBrpQUVsxhTyFUTarT0UuzADTVwdl371Ukjp0cBGO9fQlPrYj0FGggqFQ6fAfdbn0tlME71FkhyFURwp9807Nca1n2WrEHNpG4d1CZZsaqLHuLEGtIURO4bjBXr/XVxzmYomEMQTXl3O/ziYxaERlrRHShPbBN0i7s/yrMkAzF5HWqjkAr+WkWyYHHVY3rn4xZqkHn5SUIOcmJk7T6byEXrmPfcu08QoQy5L+E36ne3I2JwV8UCxBkIVEs4KEHSZBxKX3dxuR4zCUYETJ/DN7AROfqgV6fcFl9BaruIha/F/MjT9PLaGuCH/1/SDxTBC7fe6n45csbMs+YMeg+NPd8IEUD8FloJZ1BSxhLDPA3B16LFudxfy89EHYRC521sNvMOtBUqI0hosKmhdS+i6HdcZ0ETjjYr9IaCgmhLnrpg0+DplhzwjYMtfhcEtSlrsicSfRtPxj22CmDsUNsk5XDBnq0QUWFJQDORUBjC5FHhBVMTsB62UA3vPM7h1MvXHQ==")
set(QUELT_APP_CONFIG_URLS "" CACHE STRING "App configuration URLs, joined by ',' (empty: none, no fetch)")
set(QUELT_BUNDLED_APP_CONFIG "${QUELT_DEFAULT_BUNDLED_APP_CONFIG}" CACHE STRING "Built-in app configuration document (empty: built-in default)")

# Build directories configured while the defaults still named third-party
# hosts keep those values in their cache. They are recognised by their
# SHA-256 (so that this file does not hold them) and replaced by today's
# defaults; a value an operator set is left alone.
function(quelt_replace_stale_default name stale_sha256 today)
  string(SHA256 hash "${${name}}")
  if(hash STREQUAL stale_sha256)
    get_property(help CACHE ${name} PROPERTY HELPSTRING)
    set(${name} "${today}" CACHE STRING "${help}" FORCE)
  endif()
endfunction()
quelt_replace_stale_default(QUELT_TELEMETRY_DSN
  55a5b4b0e0b52be5be5d1bfa2b4f2977782922a50f8248828beae289d6b208f3 "")
quelt_replace_stale_default(QUELT_APP_CONFIG_URLS
  dfe4440fd4b65eee021600c87bb873ab26f6e64bdc83939e364cfee614af7d12 "")
quelt_replace_stale_default(QUELT_BUNDLED_APP_CONFIG
  df17b3db6438bcad90fb6767ed470895029c12ede8f9d63368b54ea1e1ff4afc
  "${QUELT_DEFAULT_BUNDLED_APP_CONFIG}")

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
