#pragma once
// What one health check of the current node runs with, gathered from the
// core's cells before it starts, so that the check itself touches no cell:
// the probe URL and limits of the delay-test parameters, the control API
// port that answers now, the operator's switches, and (when the check will
// not switch by itself) a lookup of every node's rate multiplier, which
// lets the fallback probe nodes of the failed node's rate first.
//
// Synchronous and never failing; the port lookup may send one short
// liveness request (run it outside the core's runtime tasks).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

class QueltCore;

// Rate multipliers by node name, frozen when built: a later change of the
// cells does not reach a check already running. Thread-safe (read-only).
class NodeRateLookup {
 public:
  // `node_list_rates`: names of the node lists, each with the `rate` its
  // entry carried (none when it carried no number); `panel_rates`: the
  // panel's table.
  NodeRateLookup(std::map<std::string, std::optional<double>> node_list_rates,
                 std::map<std::string, double> panel_rates);

  // The node list's rate, else the panel's, each weighed against the rate
  // the name carries (node::parse_rate_from_name); else the name's own.
  [[nodiscard]] std::optional<double> lookup_node_rate(std::string_view name) const;

 private:
  const std::map<std::string, std::optional<double>, std::less<>> node_list_rates_;
  const std::map<std::string, double, std::less<>> panel_rates_;
};

using SharedRateLookup = std::shared_ptr<const NodeRateLookup>;

// Two rates are one when both are unknown, or both known and closer than
// 1e-9; a known and an unknown rate differ.
[[nodiscard]] bool same_node_rate(std::optional<double> a, std::optional<double> b);

inline constexpr std::chrono::milliseconds kHealthCheckDeadline = std::chrono::seconds(25);

struct HealthCheckOptions {
  std::string test_url{};
  // The node the caller believes is in use, as given (untrimmed).
  std::optional<std::string> node_hint{};
  // Bounds the whole check, every wait included.
  std::chrono::milliseconds total_deadline = kHealthCheckDeadline;
  // Fallback probes in flight at once (at least 1 is used).
  std::uint64_t concurrency = 10;
  // Present only when automatic switching is off.
  SharedRateLookup rate_lookup{};
  // Most fallback candidates probed: max(24, 3 x concurrency).
  std::uint64_t candidate_cap = 30;
  // The engine-side limit of the current node's probe (capped at 6000).
  std::uint32_t timeout_ms = 6000;
  // Percent taken off every delay the check reports.
  std::uint32_t reduction_percent = 0;
  // The control API probed through; 0: none answers, the check skips.
  std::uint16_t api_port = 0;
  // Off: a failed current node gets no fallback probe.
  bool delay_test_enabled = true;
  // On: a faster node is proposed for a switch; off: a fault notice.
  bool auto_switch = false;
};

// The options for a check of `node_hint` (moved in untouched).
[[nodiscard]] HealthCheckOptions health_check_options(QueltCore& core,
                                                      std::optional<std::string> node_hint);

// The rates of the last fetched node list and the last engine start's list
// (a later entry of one name wins, also one without a rate) and of the
// panel table. Always present, possibly empty.
[[nodiscard]] SharedRateLookup load_node_rates(QueltCore& core);

}  // namespace quelt
