#pragma once
// Reading the operator's app settings document (one JSON object, with
// `apiSettings.urls` required) into AppSettings.
//
// The document is read key by key; a section of the wrong JSON type takes
// its defaults. Five conditions make the whole document unusable, each
// with its log line: a blank text, a text that is not JSON, a null or empty
// root, a root without `apiSettings`, and an `apiSettings` without an array
// `urls`. A text over 1 MiB is unusable too. Then the caller tries its next
// source.
//
// URLs the program fetches or hands to the engine (API, subscription, rule
// and extra-source URLs, section document URLs, report URLs, the delay-test
// URL) that are not absolute http(s) URLs with a host count as missing; one
// WARN per section says how many went. Custom headers and a custom
// User-Agent that HTTP cannot carry are left out.
//
// Pure apart from log lines (and the UI locale that localized texts read).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/app_settings.h"

namespace quelt {

inline constexpr std::size_t kMaxAppSettingsDocumentBytes = 1024 * 1024;
// One probe task each when the endpoint is chosen.
inline constexpr std::size_t kMaxApiEndpoints = 32;

[[nodiscard]] std::optional<AppSettings> parse_app_settings(std::string_view text);

// The document's `sspanelMetronConfig` object as compact JSON; nothing when
// the text is not JSON (WARN), the root is not an object, or the member is
// missing or not an object.
[[nodiscard]] std::optional<std::string> extract_sspanel_metron_raw(std::string_view text);

}  // namespace quelt
