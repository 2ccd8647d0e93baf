#pragma once
// Where the front end's app settings come from: the addresses of the
// operator's configuration document and the built-in copy, both build
// settings, each replaced by the environment variable of the same name
// (QUELT_APP_CONFIG_URLS, QUELT_BUNDLED_APP_CONFIG) when that is set, even
// to the empty text. Thread-safe; reads the environment on each call.

#include <string>

namespace quelt {

// The build's addresses, joined by ",".
[[nodiscard]] std::string built_in_app_config_urls();
// The build's copy of the document, in the form decrypt_content reads.
[[nodiscard]] std::string built_in_bundled_app_config();

[[nodiscard]] std::string app_config_urls_from_environment();
[[nodiscard]] std::string bundled_app_config_from_environment();

}  // namespace quelt
