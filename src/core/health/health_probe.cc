/*
 * Chooses and probes fallback nodes when the current node fails. rank_candidates filters the
 * group's members and sorts those with a last measured delay by that delay. It spreads the rest
 * over region keys, may pull nodes of the failed node's rate forward, and caps the list.
 * probe_candidates runs one health_probe_task per name in a JoinSet, bounded by a semaphore of
 * wave size. It folds each finished task into counts, hits and the fastest hit until tasks run
 * out, the deadline or stop arrives, or early stop applies.
 */
#include "core/health/health_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "core/groups/proxy_group_names.h"
#include "core/health/health_options.h"
#include "core/standby_engine.h"
#include "engine/clash_api.h"
#include "platform/ascii_text.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::node_health";
// The engine-side limit of one fallback probe.
constexpr std::uint32_t kFallbackProbeCapMs = 3000;

// Members are not deduplicated, so a repeated eligible name is counted and ranked once per
// occurrence.
bool eligible_candidate(std::string_view name, std::string_view down_node) {
  return name != down_node && !is_builtin_policy_name(name) && !is_hidden_group_name(name) &&
         !is_internal_group_name(name);
}

// The engine's last measured delay of `name` when it is a positive integer.
std::optional<std::uint32_t> last_measured_delay(const json::Value& snapshot,
                                                 const std::string& name) {
  const json::Value* proxies = json::member(snapshot, "proxies");
  const json::Value* entry = proxies != nullptr ? json::member(*proxies, name) : nullptr;
  const json::Value* history = entry != nullptr ? json::member(*entry, "history") : nullptr;
  // Only the last history entry counts; a missing proxies map, entry or history, or an empty
  // history, gives none.
  if (history == nullptr || !history->is_array() || history->empty()) return std::nullopt;
  const json::Value* delay = json::member(history->back(), "delay");
  if (delay == nullptr) return std::nullopt;
  // Unsigned values are checked first; 0, negative and floating-point delays give none, and values
  // above the 32-bit maximum are clamped to it.
  if (delay->is_number_unsigned()) {
    const auto value = delay->get<std::uint64_t>();
    if (value == 0) return std::nullopt;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
  }
  if (delay->is_number_integer() && delay->get<std::int64_t>() > 0) {
    return static_cast<std::uint32_t>(std::min<std::int64_t>(
        delay->get<std::int64_t>(), std::numeric_limits<std::uint32_t>::max()));
  }
  return std::nullopt;
}

// Round-robin over regions in the order they first occur.
std::vector<std::string> spread_over_regions(std::vector<std::string> names) {
  // keys keeps regions in first-seen order, while the map itself sorts them.
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::string>> groups;
  for (std::string& name : names) {
    std::string key = candidate_region_key(name);
    auto [at, added] = groups.try_emplace(key);
    if (added) keys.push_back(key);
    at->second.push_back(std::move(name));
  }
  std::vector<std::string> spread;
  // The moved-from names keep their count, which is what ends the loop. For example, A-1, B-1,
  // A-2, C-1 come out as A-1, B-1, C-1, A-2.
  for (std::size_t pass = 0; spread.size() < names.size(); ++pass) {
    for (const std::string& key : keys) {
      std::vector<std::string>& group = groups[key];
      if (pass < group.size()) spread.push_back(std::move(group[pass]));
    }
  }
  return spread;
}

// Candidates of the down node's rate (or, when it has none, those without
// one) move to the front, both parts keeping their order.
void prefer_same_rate(std::vector<std::string>& candidates, const NodeRateLookup& rates,
                      std::string_view down_node) {
  const std::optional<double> down_rate = rates.lookup_node_rate(down_node);
  // The down node's rate is looked up once; the stable partition keeps both parts' relative order,
  // even across the measured/unmeasured boundary.
  std::stable_partition(candidates.begin(), candidates.end(), [&](const std::string& name) {
    return same_node_rate(rates.lookup_node_rate(name), down_rate);
  });
}

}  // namespace

// find returns npos for an absent separator, so cut stays at the full length: "HK-01" gives "hk",
// "JP｜Tokyo" gives "jp", and a leading "-" gives an empty key.
std::string candidate_region_key(std::string_view name) {
  std::size_t cut = name.size();
  for (std::string_view separator : {"-", "｜", "|"}) {
    cut = std::min(cut, name.find(separator));
  }
  return ascii::lower(unicode::trim(name.substr(0, cut)));
}

RankedCandidates rank_candidates(const nlohmann::json& snapshot,
                                 const std::vector<std::string>& members,
                                 std::string_view down_node, const HealthCheckOptions& options) {
  // name points into members, which outlives this call's use of it.
  struct Measured {
    std::uint32_t delay;
    std::size_t position;
    const std::string* name;
  };
  std::vector<Measured> measured;
  std::vector<std::string> unmeasured;
  // total counts every eligible member and doubles as each measured entry's original position.
  std::size_t total = 0;
  for (const std::string& name : members) {
    if (!eligible_candidate(name, down_node)) continue;
    if (auto delay = last_measured_delay(snapshot, name)) {
      measured.push_back({*delay, total, &name});
    } else {
      unmeasured.push_back(name);
    }
    ++total;
  }
  // Equal delays keep member order through position.
  std::sort(measured.begin(), measured.end(), [](const Measured& a, const Measured& b) {
    return std::pair(a.delay, a.position) < std::pair(b.delay, b.position);
  });

  std::vector<std::string> names;
  names.reserve(total);
  for (const Measured& entry : measured) names.push_back(*entry.name);
  for (std::string& name : spread_over_regions(std::move(unmeasured))) {
    names.push_back(std::move(name));
  }
  if (!options.auto_switch && options.rate_lookup) {
    prefer_same_rate(names, *options.rate_lookup, down_node);
  }
  // A cap of 0 is treated as 1; total below still reports the count before the cap.
  const std::uint64_t cap = std::max<std::uint64_t>(1, options.candidate_cap);
  if (names.size() > cap) names.resize(cap);
  return RankedCandidates{.names = std::move(names), .total = total};
}

ProbeTaskResult health_probe_task(CoreStatics& statics, std::string name,
                                  const std::string& test_url, runtime::Semaphore permits,
                                  std::uint32_t timeout_ms, std::uint16_t api_port,
                                  std::stop_token stop) {
  // A stop while waiting for a permit returns an unanswered result without recording standby use
  // or sending a request.
  auto permit = permits.acquire(stop);
  if (!permit) return ProbeTaskResult{.name = std::move(name)};
  record_standby_use(statics);
  // No delay means no answer; delay_ms then stays 0.
  const std::optional<std::uint32_t> delay =
      engine::clash_delay(api_port, name, test_url, timeout_ms, stop);
  return ProbeTaskResult{
      .name = std::move(name), .answered = delay.has_value(), .delay_ms = delay.value_or(0)};
}

BatchProbeResult probe_candidates(runtime::Runtime& runtime, CoreStatics& statics,
                                  const std::vector<std::string>& candidates,
                                  runtime::Clock::time_point deadline,
                                  const HealthCheckOptions& options, bool early_stop,
                                  std::stop_token stop) {
  BatchProbeResult result;
  // Nothing is spawned without candidates or a control port.
  if (candidates.empty() || options.api_port == 0) return result;
  // The same wave size bounds probes in flight and sets the early-stop threshold.
  const std::uint64_t wave = std::max<std::uint64_t>(1, options.concurrency);
  runtime::Semaphore permits(wave);
  // A 6000 ms option becomes 3000, while 2000 stays 2000.
  const std::uint32_t timeout_ms = std::min(options.timeout_ms, kFallbackProbeCapMs);
  // Dropping the set aborts the probes still waiting or running.
  runtime::JoinSet<ProbeTaskResult> probes(runtime);
  for (const std::string& name : candidates) {
    // Name, URL and port are captured by value so each task owns them after this loop; statics is
    // shared by reference.
    probes.spawn([&statics, name, url = options.test_url, permits, timeout_ms,
                  port = options.api_port](std::stop_token task_stop) {
      return health_probe_task(statics, name, url, permits, timeout_ms, port, task_stop);
    });
  }

  for (;;) {
    // Only a timeout marks deadline_hit and logs; any other wait error, such as stop, ends the
    // batch silently with what has finished.
    auto next = probes.join_next_until(deadline, stop);
    if (!next) {
      if (next.error() == runtime::WaitError::TimedOut) {
        result.deadline_hit = true;
        log::warn(kTarget, "[NodeHealth] 总时限到，按已测结果收敛",
                  {{"tested", result.tested}, {"alive", result.alive}});
      }
      break;
    }
    if (!next->has_value()) break;  // every probe has ended
    runtime::TaskResult<ProbeTaskResult>& ended = **next;
    // A task that failed instead of returning is logged and not counted as tested.
    if (!ended) {
      log::warn(kTarget, fmt::format("[NodeHealth] 测速任务异常: {}", ended.error().message()));
      continue;
    }
    ++result.tested;
    if (ended->answered) {
      ++result.alive;
      ProbeHit hit{.name = std::move(ended->name), .delay_ms = ended->delay_ms};
      // Strict less-than keeps the earlier finisher when delays tie.
      if (!result.fastest || hit.delay_ms < result.fastest->delay_ms) result.fastest = hit;
      result.hits.push_back(std::move(hit));
    }
    // With concurrency 10 and a first answer on the third result, probing continues until 10 have
    // finished; with no answer yet, it never stops early.
    if (early_stop && result.alive > 0 && result.tested >= wave) {
      log::info(kTarget, "[NodeHealth] 已有可用节点且跑满一波并发，提前收敛",
                {{"tested", result.tested}, {"alive", result.alive}});
      break;
    }
  }
  // Ends whatever probes remain, however the loop exited, before the result is returned.
  probes.abort_all();
  return result;
}

}  // namespace quelt
