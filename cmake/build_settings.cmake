# Build settings: values built into the program that a build may change.
# They are hex text so that no source file ever holds them whole; the
# generator below splits each into tables that the code reassembles at run
# time. Defaults are filled in by the modules that own the values.
set(QUELT_STORAGE_KEY_HEX "" CACHE STRING "Storage key, 64 hex digits (empty: built-in default)")
set(QUELT_STORAGE_IV_HEX "" CACHE STRING "Storage IV, 32 hex digits (empty: built-in default)")
set(QUELT_TELEMETRY_DSN "" CACHE STRING "Default telemetry DSN (empty: built-in default)")
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated)
