#pragma once
// Whether this run knows where the provider's panel is, and the one line
// that says so when it does not. The provider's addresses are build
// settings (or, for one run, the environment variables of the same names;
// see app_config_source.h) that a default build leaves empty: such a build
// has no panel to log in to and must not guess one.
//
// Reads the environment on each call; thread-safe.

#include <string_view>

#include "core/settings/app_settings.h"

namespace quelt::cli {

inline constexpr std::string_view kNoProviderAddressLine =
    "  ❌ 此版本没有服务商地址：构建时设置 QUELT_APP_CONFIG_URLS（或 QUELT_BUNDLED_APP_CONFIG），"
    "或运行时用同名环境变量提供\n";

// Settings addresses are configured: a fetch may still bring a panel.
[[nodiscard]] bool settings_addresses_configured();

// `settings` name no panel and no address could bring settings that do.
[[nodiscard]] bool provider_address_missing(const AppSettings& settings);

// The same question for a command that loads no settings: asked of the
// built-in copy and the settings addresses.
[[nodiscard]] bool provider_address_missing_from_build();

}  // namespace quelt::cli
