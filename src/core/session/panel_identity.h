#pragma once
// The identity of the operator panel the app settings point at, so that the
// front end can tell at start-up that the panel changed, and the deletion of
// the caches that belong to one panel. No network access; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_statics.h"
#include "foundation/named_lock.h"
#include "platform/json.h"

namespace quelt {

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 over the base
// (trimmed, ASCII lower-cased), one 0x00 byte, and the URLs of the list
// (collect_api_urls of each element, sorted, without duplicates) joined by
// "\n". Empty when `urls_json` is no JSON array or yields no URL.
[[nodiscard]] std::string compute_panel_identity(std::string_view base, std::string_view urls_json);

// One list element as an identity URL: a string, or the "url" string of an
// object whose "isSubscription" is not the literal true; trimmed, without
// trailing '/', ASCII lower-cased; none when empty or of another kind.
[[nodiscard]] std::optional<std::string> collect_api_urls(const json::Value& element);

// Whether clear_panel_scoped_caches also drops the node rate table.
enum class ClearRates { No, Yes };

// Deletes "group_data_cache.json" and "group_selections.json" in the data
// root of `path`, and with ClearRates::Yes the stored rate table too, then
// empties the live core's in-memory table when that core (from `statics`)
// uses the same data root (compared as canonical paths where they resolve).
// A missing file is skipped; a failed deletion is logged at WARN and the
// rest goes on. Returns the number of files deleted; 0 for a blank path.
std::uint32_t clear_panel_scoped_caches(std::string_view path, ClearRates clear_rates,
                                        CoreStatics& statics = process_core_statics());

// A copy of the config_source cell's text (taken plainly); empty when its
// lock is poisoned.
[[nodiscard]] std::string current_config_source(Cell<std::string>& config_source);

// True without a built-in list of settings URLs; otherwise true only for a
// source (trimmed) of exactly "oss", "cache" or "cloudkit".
[[nodiscard]] bool is_remote_config_source(bool has_default_list, std::string_view source);

}  // namespace quelt
