/*
 * Answers from the environment and the built-in settings copy whether a provider panel address can
 * be known this run.
 */
#include "cli/commands/provider_address.h"

#include <optional>

#include "core/fetch/remote_config.h"
#include "core/settings/app_config_source.h"
#include "core/settings/app_settings_parse.h"
#include "foundation/storage_crypto.h"
#include "platform/unicode.h"

namespace quelt::cli {

bool settings_addresses_configured() {
  return !flatten_oss_source(app_config_urls_from_environment()).empty();
}

bool provider_address_missing(const AppSettings& settings) {
  return settings.primary_api_url.empty() && !settings_addresses_configured();
}

bool provider_address_missing_from_build() {
  if (settings_addresses_configured()) return false;
  const std::string bundled = bundled_app_config_from_environment();
  // An absent or blank built-in copy means no panel.
  if (unicode::trim(bundled).empty()) return true;
  // The built-in copy is decrypted before parsing. Unparsable settings, or settings with an empty
  // primary address, count as missing.
  const std::optional<AppSettings> built_in = parse_app_settings(decrypt_content(bundled));
  return !built_in || built_in->primary_api_url.empty();
}

}  // namespace quelt::cli
