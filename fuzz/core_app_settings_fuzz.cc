// The operator's app settings document, as fetched from outside: any text
// must give settings or none, never a crash or a hang, and every URL the
// settings keep for fetching must be an http(s) one.
//
// Input: the first byte picks the reader; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/settings/app_settings_parse.h"
#include "core/settings/settings_readers.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(core_app_settings_fuzz) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 1) {
    (void)quelt::extract_sspanel_metron_raw(text);
    return 0;
  }
  const auto settings = quelt::parse_app_settings(text);
  if (!settings) return 0;
  for (const auto& entry : settings->api_settings.urls) {
    if (!quelt::is_fetchable_url(entry.url)) std::abort();
  }
  if (settings->api_settings.urls.size() > quelt::kMaxApiEndpoints) std::abort();
  return 0;
}
