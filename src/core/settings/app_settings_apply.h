#pragma once
// Pushing loaded app settings into the places the rest of the program reads
// them, in a fixed order: the SSPanel configuration (sspanel_metron panels
// only), the custom User-Agent, the core's cached_* cells, the middleware
// key and path, the pre-proxy (unless the engine binary is installed), the
// engine's campus hosts (hot-reloading a running engine on a change), and
// the panel API endpoint list, ending with the first endpoint choice.
//
// Never fails: each step logs its own problem and the next one runs. One
// cell locked at a time. Blocking (the endpoint choice may probe): call it
// from a thread that is not the core runtime's.

#include <optional>
#include <string>

#include "core/settings/app_settings.h"

namespace quelt {

class QueltCore;

// `settings.custom_user_agent` is replaced by its version-filled form.
// `sspanel_raw`: the document's sspanelMetronConfig object text.
void apply_app_settings(QueltCore& core, AppSettings& settings,
                        const std::optional<std::string>& sspanel_raw);

// The cached_* cells only.
void cache_app_settings(QueltCore& core, const AppSettings& settings);
// The pre-proxy configuration from the `preProxy` section; nothing when the
// engine's binary is in the engines directory.
void fill_pre_proxy_config(QueltCore& core, const PreProxySection& section);
// The engine's extra hosts from the campus mappings; an absent or empty
// section leaves them as they are. A change reaches a running engine.
void apply_campus_hosts(QueltCore& core, const AppSettings& settings);
// Stores the endpoint list (an unchanged list keeps the current endpoint
// and the marks), the site URL, then chooses an endpoint.
void set_api_endpoints(QueltCore& core, const AppSettings& settings);

}  // namespace quelt
