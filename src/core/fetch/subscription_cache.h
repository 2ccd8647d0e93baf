#pragma once
// The owner-bound cache of the main subscription result: one encrypted
// record in the data root (opaque name of "sub_cache") holding the last
// successful result and the owner fingerprints current when it was written.
// A cached result is handed out only when one stored fingerprint matches a
// current one, so a cached subscription never reaches another account.
//
// Owner fingerprints are sha256_hex8 of "token:{v}", "uuid:{v}", "email:{v}"
// (values of the cached user info, trimmed) and of "urls:" followed by each
// distinct candidate URL (trimmed, ascending, each ending in a line feed).
//
// Writes go through the atomic store writer under one in-process lock; a
// file that is damaged, foreign or over kSubscriptionCacheMaxBytes only ever
// gives no cache result. Logs under target "proxy_ffi::quelt_core::resilience".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace quelt {

class QueltCore;

// A cache file larger than this is treated as no cache.
inline constexpr std::size_t kSubscriptionCacheMaxBytes = 64 * 1024 * 1024;

// The fingerprints of the keys "token", "uuid" and "email", in this order,
// for each that holds a string not blank after trimming.
[[nodiscard]] std::vector<std::string> owner_fingerprints_of(const json::Value& user_info);

// The user-info fingerprints (cached_user_info, taken briefly) and the
// URL-set fingerprint when a non-blank URL exists; ascending, distinct.
[[nodiscard]] std::vector<std::string> current_owner_fingerprints(
    QueltCore& core, std::span<const std::string> candidate_urls);

// {"fps":[…],"payload":{result JSON},"v":2}, compact with keys ascending at
// every level; none without fingerprints or when the result is not JSON.
[[nodiscard]] std::optional<std::string> subscription_cache_record_json(
    std::span<const std::string> fingerprints, std::string_view result_json);

// The payload (compact, keys ascending) when a stored fingerprint ("fps"
// strings, or the older single "fp") is among `current`; none otherwise,
// with a WARN line naming both lists unless the record was unreadable or
// had no payload.
[[nodiscard]] std::optional<std::string> parse_subscription_cache_record(
    std::string_view record, std::span<const std::string> current);

// The cache file of the core's data root.
[[nodiscard]] std::filesystem::path subscription_cache_path(const QueltCore& core);

// The cached result for the current owner, or none.
[[nodiscard]] std::optional<std::string> read_subscription_cache(
    QueltCore& core, std::span<const std::string> candidate_urls);

// Stores `result_json` for the current owner. Nothing is written without a
// fingerprint, for a result that is not JSON or when encryption fails; a
// failed write is logged at WARN. Never fails the caller.
void write_subscription_cache(QueltCore& core, std::span<const std::string> candidate_urls,
                              std::string_view result_json);

}  // namespace quelt
