/*
 * Produces the settings document's addresses and its built-in copy, each from a pair of build-time
 * byte tables. The `*_from_environment` functions use a set environment variable in place of those
 * values and fall back to the build's value otherwise.
 */
#include "core/settings/app_config_source.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/app_config_build_settings.h"

namespace quelt {
namespace {

// Each output character is the XOR of a[j] and b[j], written back to front. With size 3, table
// index 0 fills text[2] and index 2 fills text[0]. Both tables must hold at least size bytes.
std::string joined_text(std::size_t size, const std::uint8_t* a, const std::uint8_t* b) {
  std::string text(size, '\0');
  for (std::size_t j = 0; j < size; ++j) text[size - 1 - j] = static_cast<char>(a[j] ^ b[j]);
  return text;
}

std::string environment_or(const char* name, std::string (*fallback)()) {
  if (const char* value = std::getenv(name)) return value;
  return fallback();
}

}  // namespace

std::string built_in_app_config_urls() {
  return joined_text(app_config_build::kUrlsSize, app_config_build::kUrlsTableA,
                     app_config_build::kUrlsTableB);
}

std::string built_in_bundled_app_config() {
  return joined_text(app_config_build::kBundledSize, app_config_build::kBundledTableA,
                     app_config_build::kBundledTableB);
}

std::string app_config_urls_from_environment() {
  return environment_or("QUELT_APP_CONFIG_URLS", &built_in_app_config_urls);
}

std::string bundled_app_config_from_environment() {
  return environment_or("QUELT_BUNDLED_APP_CONFIG", &built_in_bundled_app_config);
}

}  // namespace quelt
