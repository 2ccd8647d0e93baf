#pragma once
// The first choice of the panel API endpoint: when the core's endpoint list
// holds two or more endpoints and none is current, reuse the endpoint of a
// choice made within the last day ("api_endpoint.cache" in the data root,
// encrypted), else send one HEAD request to every endpoint at once and make
// the fastest that answers current, preferring endpoints without a failure
// mark younger than 10 minutes; then remember it in the cache file.
//
// Never fails: problems are logged and leave the endpoint unset, for the
// request routing's rotation. Blocking for up to the probe timeout; called
// from a thread of the core's runtime it does nothing (debug line only).
// Latencies and failure marks are read on the core's monotonic clock, the
// cache age on its wall clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quelt {

class QueltCore;

namespace runtime {
class Runtime;
}

inline constexpr std::chrono::seconds kApiEndpointProbeTimeout{3};
inline constexpr std::uint64_t kApiEndpointCacheFreshSecs = 86400;
inline constexpr std::uint64_t kApiEndpointFailureWindowMs = 600000;
inline constexpr std::size_t kApiEndpointCacheMaxBytes = 4096;
inline constexpr char kApiEndpointCacheFileName[] = "api_endpoint.cache";

void choose_api_endpoint(QueltCore& core);

// One latency in whole milliseconds per endpoint, in list order; none for
// an endpoint that failed, answered 5xx or redirected to itself. Runs the
// probes as tasks of `runtime` and waits for them. `monotonic_now`: the
// clock latencies are read on.
[[nodiscard]] std::vector<std::optional<std::uint64_t>> probe_api_endpoints(
    runtime::Runtime& runtime, const std::vector<std::string>& endpoints,
    const std::function<std::chrono::steady_clock::time_point()>& monotonic_now,
    std::stop_token stop = {});

}  // namespace quelt
