#pragma once
// One remote rule body for the refresh: the cached text while it is young,
// else a download (through the core's simple GET), else the old cached
// text. Keeps the whole refresh inside its budget (no download starts once
// it is spent), stores fresh bodies in the refresh's copy of the body
// cache, and counts what happened.
//
// The windows, budget and download limits are CoreOptions::remote_rules;
// the clocks are CoreOptions::engine_clocks (monotonic for the budget, wall
// for cache ages and fetch times). Blocking: runs on the refresh's thread
// (never one of the core runtime's), under the refresh lock. Logs under
// "proxy_ffi::quelt_core::remote_rules", URLs redacted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/groups/remote_rule_cache.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// What the bodies of one refresh came from; each fetch raises exactly one.
struct RefreshCounters {
  std::uint32_t cache_hit = 0;  // a young cached body reused
  std::uint32_t fetched = 0;    // downloaded
  std::uint32_t stale = 0;      // no fresh body: the old cached one used
  std::uint32_t failed = 0;     // no fresh body and none cached

  bool operator==(const RefreshCounters&) const = default;
};

// The two readings a refresh takes once, before its first fetch.
struct RefreshStart {
  std::chrono::steady_clock::time_point monotonic;  // the budget runs from here
  std::uint64_t wall_ms = 0;                        // cache ages are measured against it
};

struct BodyFetchFlags {
  // Download even when the cached body is young (with the shorter limit
  // when there is one to fall back on).
  bool force = false;
  // Only a mihomo configuration document counts as a good download.
  bool require_clash_template = false;
};

// The refresh's readings, from the core's clocks.
[[nodiscard]] RefreshStart remote_rule_refresh_start(const QueltCore& core);

// Milliseconds since the Unix epoch; 0 before it.
[[nodiscard]] std::uint64_t unix_ms(std::chrono::system_clock::time_point at);

// The body of `url` (both the cache key and the request URL), or nothing
// when this refresh has none for it. Never fails otherwise: failures are
// logged and counted. A success replaces the cached entry.
[[nodiscard]] std::optional<std::string> fetch_remote_rule_body(
    QueltCore& core, std::map<std::string, CachedDoc>& docs, const std::string& url,
    const RefreshStart& start, RefreshCounters& counters, BodyFetchFlags flags);

// The body of a 2xx answer to a GET of `url`; net_http_status with the
// status ("0" when the envelope has none) for any other answer,
// internal_serialize_failed for an envelope that is not JSON, and
// simple_http_get's own failures unchanged.
[[nodiscard]] std::expected<std::string, CoreError> parse_simple_get_envelope(
    QueltCore& core, std::string_view url, std::chrono::seconds timeout);

}  // namespace quelt
