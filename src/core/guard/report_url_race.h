#pragma once
// The report URL of one heartbeat: with several configured, a HEAD request
// races to each and the first that answers at all (any status) wins. Nothing
// is remembered between calls.

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace quelt::runtime {
class Runtime;
}

namespace quelt {

// The winning URL exactly as listed; never fails. With fewer than two URLs
// the first (or "") at once, without a request. Every URL is probed as
// itself with its trailing "/" reduced to one, by a task on `runtime`
// through a direct client (3 s per request, 2 s to connect). When every
// probe failed, or none answered within `deadline` (or `stop` came first),
// the first URL, with a WARN. Probes still running go on until their
// request ends and are then dropped.
[[nodiscard]] std::string select_fastest_url(runtime::Runtime& runtime,
                                             const std::vector<std::string>& urls,
                                             std::chrono::milliseconds deadline,
                                             std::stop_token stop = {});

}  // namespace quelt
