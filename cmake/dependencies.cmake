# Every third-party library comes from a Debian package (scripts/deps).
# quelt_third_party collects them; only src/platform/ may include their
# headers, the other modules reach them through the platform wrappers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(fmt REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

add_library(quelt_third_party INTERFACE)
target_link_libraries(quelt_third_party INTERFACE
  CURL::libcurl OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
  PkgConfig::YAML ICU::uc ICU::i18n fmt::fmt
  PkgConfig::RE2 PkgConfig::ZSTD PkgConfig::CARES Threads::Threads)

# cpp-httplib serves the test servers and the stand-in engine only.
add_library(quelt_httplib INTERFACE)
target_link_libraries(quelt_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL Threads::Threads)
