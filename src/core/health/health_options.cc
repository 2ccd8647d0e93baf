/*
 * Gathers a health check's options by reading each core cell once, before the check runs. It reads
 * the delay-test parameters, the engine API port, and the enabled and auto-switch flags. Only when
 * auto-switch is off does it also build a frozen NodeRateLookup. That lookup merges rates from two
 * node-list JSON texts, in which a later entry of a name replaces an earlier one, and falls back
 * to the panel's rate table.
 */
#include "core/health/health_options.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/engine_entries.h"
#include "core/health/delay_test_params.h"
#include "core/quelt_core.h"
#include "node/rate.h"
#include "platform/json.h"

namespace quelt {
namespace {

// Floor of candidate_cap: concurrency 5 gives max(24, 15) = 24, and concurrency 10 gives 30.
constexpr std::uint64_t kMinCandidateCap = 24;
constexpr double kSameRateEpsilon = 1e-9;

// The node list's entries in order: each object with a text `name`, with
// its `rate` when that is a number. A later entry of a name replaces the
// earlier one, even without a rate.
void collect_node_list_rates(std::string_view text,
                             std::map<std::string, std::optional<double>>& rates) {
  // Unparsable text or a top-level scalar adds nothing; a lone object counts as a single entry.
  auto parsed = json::parse(text);
  if (!parsed) return;
  std::vector<const json::Value*> elements;
  if (parsed->is_array()) {
    for (const json::Value& element : *parsed) elements.push_back(&element);
  } else if (parsed->is_object()) {
    elements.push_back(&*parsed);
  }
  for (const json::Value* element : elements) {
    const json::Value* name = json::member(*element, "name");
    if (name == nullptr || !name->is_string()) continue;
    const json::Value* rate = json::member(*element, "rate");
    std::optional<double> known;
    // A missing or non-numeric rate still overwrites an earlier entry of the same name, leaving it
    // without a rate.
    if (rate != nullptr && rate->is_number()) known = rate->get<double>();
    rates.insert_or_assign(name->get<std::string>(), known);
  }
}

}  // namespace

// The copies use std::less<> so lookups can search by string_view without building a string.
NodeRateLookup::NodeRateLookup(std::map<std::string, std::optional<double>> node_list_rates,
                               std::map<std::string, double> panel_rates)
    : node_list_rates_(node_list_rates.begin(), node_list_rates.end()),
      panel_rates_(panel_rates.begin(), panel_rates.end()) {}

std::optional<double> NodeRateLookup::lookup_node_rate(std::string_view name) const {
  // A listed name without a rate falls through to the panel table instead of ending the search.
  if (auto listed = node_list_rates_.find(name);
      listed != node_list_rates_.end() && listed->second) {
    return node::parse_rate_from_name(listed->second, name);
  }
  if (auto panel = panel_rates_.find(name); panel != panel_rates_.end()) {
    return node::parse_rate_from_name(panel->second, name);
  }
  return node::parse_rate_from_name(std::nullopt, name);
}

bool same_node_rate(std::optional<double> a, std::optional<double> b) {
  // Both unknown gives true, exactly one unknown gives false; 1.0 and 1.0000000001 count as the
  // same rate.
  if (!a || !b) return !a && !b;
  return std::fabs(*a - *b) < kSameRateEpsilon;
}

SharedRateLookup load_node_rates(QueltCore& core) {
  // One cell at a time, each released before the next.
  const std::optional<std::string> session_nodes =
      lock_recover(core.session, "session")->nodes_json;
  const std::optional<std::string> last_nodes =
      *lock_recover(core.last_nodes_json, "last_nodes_json");
  std::map<std::string, std::optional<double>> node_list_rates;
  // last_nodes_json is merged first and the session's nodes_json second, so a session entry of the
  // same name wins.
  if (last_nodes && !last_nodes->empty()) collect_node_list_rates(*last_nodes, node_list_rates);
  if (session_nodes) collect_node_list_rates(*session_nodes, node_list_rates);
  // An absent panel table becomes an empty map.
  std::map<std::string, double> panel_rates =
      lock_recover(core.panel_server_rates, "panel_server_rates")
          ->value_or(std::map<std::string, double>{});
  return std::make_shared<const NodeRateLookup>(std::move(node_list_rates), std::move(panel_rates));
}

HealthCheckOptions health_check_options(QueltCore& core, std::optional<std::string> node_hint) {
  const DelayTestParams params = delay_test_params(core);
  // 0 means no control API answers, and the check then skips.
  const std::uint16_t api_port = our_engine_api_port(core).value_or(0);
  bool delay_test_enabled = true;
  bool auto_switch = false;
  {
    // Taken plainly: a poisoned cell leaves the safe defaults, silently.
    auto settings = core.cached_delay_test.lock_plain();
    // These flags are a second read of the same cell delay_test_params already copied.
    if (!core.cached_delay_test.poisoned()) {
      delay_test_enabled = settings->enabled;
      auto_switch = settings->auto_switch;
    }
  }
  // A concurrency of 0 is treated as 10, which also feeds candidate_cap.
  const std::uint64_t concurrency = params.concurrency == 0 ? 10 : params.concurrency;
  // rate_lookup is filled only with auto-switch off; a timeout of 0 becomes 6000.
  return HealthCheckOptions{
      .test_url = params.test_url,
      .node_hint = std::move(node_hint),
      .total_deadline = kHealthCheckDeadline,
      .concurrency = concurrency,
      .rate_lookup = auto_switch ? nullptr : load_node_rates(core),
      .candidate_cap = std::max(kMinCandidateCap, 3 * concurrency),
      .timeout_ms = params.timeout_ms == 0 ? 6000 : params.timeout_ms,
      .reduction_percent = params.reduction_percent,
      .api_port = api_port,
      .delay_test_enabled = delay_test_enabled,
      .auto_switch = auto_switch,
  };
}

}  // namespace quelt
