#pragma once
// The core's general-purpose blocking GET for callers that want to see the
// HTTP answer themselves: one request with a fresh client, through the
// pre-proxy when one is available and accepted by the HTTP layer, directly
// otherwise. Any status is an answer.
//
// Synchronous: blocks the calling thread (not one of the core runtime's).
// Any thread may call it, also concurrently. Logs under target
// "proxy_ffi::quelt_core::resilience"; the URL is redacted and only the
// names of the extra headers are logged.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

inline constexpr std::chrono::seconds kSimpleHttpGetDefaultTimeout{15};
inline constexpr std::chrono::seconds kSimpleHttpGetConnectTimeout{5};
// A body larger than this is a failed body read.
inline constexpr std::size_t kSimpleHttpGetMaxBodyBytes = 64 * 1024 * 1024;

// `timeout_secs` 0 means 15; a blank `user_agent` means the effective one
// (a non-blank one is sent exactly as given); `headers_json` holds
// [[name, value], …] (anything else: no extra headers).
//
// {"body":"…","headers":{lower-case name: last value, …},"status":n}, with
// the body decoded as UTF-8 (U+FFFD for invalid sequences) and only header
// values of tab and visible ASCII. A request that cannot be sent or read is
// net_error without parameters; the reason reaches only the log.
[[nodiscard]] std::expected<std::string, CoreError> simple_http_get(
    QueltCore& core, std::string_view url, std::uint64_t timeout_secs,
    std::string_view user_agent, std::string_view headers_json);

}  // namespace quelt
