#pragma once
// One health check of the main group's node in use: the engine's proxies
// document (GET /proxies, up to three tries), the main group and its
// current node, one delay request for that node, and when it is down (and
// delay tests are on) the fallback probe of the group's other members. The
// check changes nothing: its outcome proposes a switch (automatic switching
// on) or carries what a fault notice needs (off); the entry
// (core/health/node_health_check.h) acts on it. Everything stays within
// options.total_deadline; nothing fails, every problem ends in a skip
// (tested 0) or in a report of a node that is down.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/health/health_options.h"
#include "core/health/health_probe.h"
#include "core/health/node_fault_notice.h"

namespace quelt {

class QueltCore;

struct NodeHealthReport {
  // The node checked; after an automatic switch the new node.
  std::string current{};
  // The node switched to.
  std::optional<std::string> switched_to{};
  // The notice published by this check.
  std::optional<NodeFaultNotice> fault{};
  // Reduced: the current node's delay when it answered, the chosen node's
  // when a switch is proposed.
  std::optional<std::uint32_t> delay_ms{};
  // Nodes probed; 0 marks a skipped check.
  std::uint32_t tested = 0;
  std::uint32_t alive = 0;
  // The current node answered (or the switch took effect).
  bool ok = false;

  bool operator==(const NodeHealthReport&) const = default;
};

struct SwitchPlan {
  std::string group{};
  std::string target{};

  bool operator==(const SwitchPlan&) const = default;
};

struct FaultContext {
  std::string group{};
  std::string node{};
  // Every fallback candidate that answered, in finishing order, delays
  // reduced.
  std::vector<ProbeHit> alive_nodes{};

  bool operator==(const FaultContext&) const = default;
};

struct HealthCheckOutcome {
  NodeHealthReport report{};
  // Only with automatic switching on, for a faster node than the group's own.
  std::optional<SwitchPlan> switch_plan{};
  // Only with automatic switching off, when the current node is down.
  std::optional<FaultContext> fault_context{};
};

// d less `percent` (at most 100) percent of it, rounded, at least 1; d
// unchanged for percent 0 and for 4294967295.
[[nodiscard]] std::uint32_t reduce_delay(std::uint32_t delay_ms, std::uint32_t percent);

// Runs the check through options.api_port; probes run as tasks of the
// core's runtime. Call it from one of the runtime's tasks (or block_on):
// it blocks for the check. `stop` abandons it (a skip comes back).
[[nodiscard]] HealthCheckOutcome run_health_check(QueltCore& core, HealthCheckOptions options,
                                                  std::stop_token stop = {});

}  // namespace quelt
