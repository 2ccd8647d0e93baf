#pragma once
// The fallback of a health check whose current node is down: which other
// members of the main group to probe, in which order (nodes the engine last
// measured as working first, fastest first; the rest spread over regions;
// with a rate lookup, nodes of the failed node's rate first), and the probe
// itself: one delay request per candidate through the control API, at most
// `concurrency` at once, ending early once a full wave has finished with an
// answer, or at the check's deadline.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.h"

namespace quelt {

struct CoreStatics;
struct HealthCheckOptions;

struct ProbeHit {
  std::string name{};
  std::uint32_t delay_ms = 0;  // as measured, not reduced

  bool operator==(const ProbeHit&) const = default;
};

struct BatchProbeResult {
  // Every candidate that answered, in the order its probe finished.
  std::vector<ProbeHit> hits{};
  // The smallest delay; of equal ones, the first to finish.
  std::optional<ProbeHit> fastest{};
  // Probes that finished with an answer or a failure.
  std::uint32_t tested = 0;
  std::uint32_t alive = 0;
  // The deadline ended the batch.
  bool deadline_hit = false;
};

struct RankedCandidates {
  // In probing order, at most max(1, candidate_cap) names.
  std::vector<std::string> names{};
  // Eligible members before the cap.
  std::size_t total = 0;
};

// Orders `members` (the main group's `all`) for probing. Built-in, hidden
// and internal names and `down_node` itself are not eligible. `snapshot` is
// the engine's GET /proxies document, read for each member's last measured
// delay. Pure.
[[nodiscard]] RankedCandidates rank_candidates(const nlohmann::json& snapshot,
                                               const std::vector<std::string>& members,
                                               std::string_view down_node,
                                               const HealthCheckOptions& options);

// The part of a name before its first "-", "｜" or "|", trimmed and with
// ASCII letters lowered: the region the fallback spreads its probes over.
[[nodiscard]] std::string candidate_region_key(std::string_view name);

// Probes `candidates` on `runtime` through options.api_port, each with an
// engine-side limit of min(timeout_ms, 3000) ms, until every probe ended,
// `deadline` passed, or (with `early_stop`) at least max(1, concurrency)
// probes ended and one of them answered. Probes still running then are
// aborted. `stop` abandons the batch (what finished so far comes back).
// Run it from a task of `runtime`'s or a thread outside it.
[[nodiscard]] BatchProbeResult probe_candidates(runtime::Runtime& runtime, CoreStatics& statics,
                                                const std::vector<std::string>& candidates,
                                                runtime::Clock::time_point deadline,
                                                const HealthCheckOptions& options, bool early_stop,
                                                std::stop_token stop = {});

struct ProbeTaskResult {
  std::string name{};
  bool answered = false;
  std::uint32_t delay_ms = 0;  // meaningful when answered
};

// One probe: a permit of `permits` (none, no request: not answered), a use
// of the standby engine, one delay request without retry.
[[nodiscard]] ProbeTaskResult health_probe_task(CoreStatics& statics, std::string name,
                                                const std::string& test_url,
                                                runtime::Semaphore permits,
                                                std::uint32_t timeout_ms, std::uint16_t api_port,
                                                std::stop_token stop);

}  // namespace quelt
