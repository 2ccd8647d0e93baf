# The storage secret tests compare the assembled key and IV with the build
# settings they come from, and read the generated tables.
string(TOLOWER "${QUELT_STORAGE_KEY_HEX}" quelt_test_key_hex)
string(TOLOWER "${QUELT_STORAGE_IV_HEX}" quelt_test_iv_hex)
string(TOLOWER "${QUELT_DEFAULT_STORAGE_KEY_HEX}" quelt_test_default_key_hex)
if(quelt_test_key_hex STREQUAL "")
  set(quelt_test_key_hex "${quelt_test_default_key_hex}")
endif()
if(quelt_test_iv_hex STREQUAL "")
  string(TOLOWER "${QUELT_DEFAULT_STORAGE_IV_HEX}" quelt_test_iv_hex)
endif()
if(quelt_test_key_hex STREQUAL quelt_test_default_key_hex)
  set(quelt_test_key_is_custom false)
else()
  set(quelt_test_key_is_custom true)
endif()
target_compile_definitions(foundation_tests PRIVATE
  QUELT_TEST_STORAGE_KEY_HEX="${quelt_test_key_hex}"
  QUELT_TEST_STORAGE_IV_HEX="${quelt_test_iv_hex}"
  QUELT_TEST_STORAGE_KEY_IS_CUSTOM=${quelt_test_key_is_custom}
  QUELT_TEST_SECRET_TABLES="${PROJECT_BINARY_DIR}/generated/foundation/storage_secret_tables.h")
