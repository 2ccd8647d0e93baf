#pragma once
// The endpoint bookkeeping of the panel request routing: an endpoint that
// answered with a CDN block gets a failure mark, and an endpoint that failed
// hands over to the next one of the operator's list, which becomes current
// for every later panel call.
//
// Both run on the ApiEndpointState of the core's api_endpoints cell, which
// the caller holds locked; they touch nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings/api_endpoints.h"

namespace quelt {

// Stores `reading` (an EndpointClock reading) as the mark of `url`,
// replacing an earlier one.
void mark_endpoint_failure(ApiEndpointState& state, std::string_view url, std::uint64_t reading);

// The entry after the first one equal to `failed_url`, wrapping from the
// last to the first (the first entry when `failed_url` is not listed), made
// current and returned. None, with nothing changed, when fewer than two
// endpoints are listed or the next entry is `failed_url` again. Marks play
// no part.
[[nodiscard]] std::optional<std::string> rotate_api_endpoint(ApiEndpointState& state,
                                                             std::string_view failed_url);

}  // namespace quelt
