#pragma once
// The core operation that downloads the user's main subscription for the
// node list: the resilient multi-source download (direct channel through
// the pre-proxy when one is available, proxy channel through a local port
// when one is named) within the core's subscription budget, with the
// owner-bound encrypted cache as the fallback when every channel fails.
//
// Synchronous: blocks the calling thread (not one of the core runtime's)
// on the core's runtime. Logs under target "proxy_ffi::quelt_core::resilience".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/core_error.h"

namespace quelt {

class QueltCore;

// `urls_json`: a JSON array of candidate URL strings in priority order
// (anything else: no URLs). `user_agent`: blank means the effective
// User-Agent. `proxy_port`: 0 means no proxy channel. `extra_headers_json`:
// [[name, value], …] (anything else: no headers); the operator's
// subscription custom headers follow them.
//
// The result JSON of the download (keys nodes_json, header_info, node_count,
// source_url, channel), also stored in the cache; or the cached result of
// the current owner when the download failed; else sub_fetch_failed, its
// detail the last attempt's own reason ("订阅内容为空").
[[nodiscard]] std::expected<std::string, CoreError> fetch_subscription_resilient(
    QueltCore& core, std::string_view urls_json, std::string_view user_agent,
    std::uint16_t proxy_port, std::string_view extra_headers_json);

}  // namespace quelt
