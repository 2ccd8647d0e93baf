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
