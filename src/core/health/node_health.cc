/*
 * Decides, for one health check, whether the main group's current node is up, and what to do when
 * it is not. run_health_check spends one overall deadline across all its steps. It fetches the
 * proxies document with retries, finds the main group and the node in question, and probes that
 * node once. Only when the node is down and delay testing is on does it rank the group's other
 * members and batch-probe them with early stop. decide_on_batch turns the batch into a switch plan
 * to the fastest live node when auto switch is on, or a fault context of live nodes when it is
 * off. Every path that cannot judge returns an outcome carrying only the current node.
 */
#include "core/health/node_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/groups/group_control_requests.h"
#include "core/groups/proxy_group_names.h"
#include "core/quelt_core.h"
#include "core/standby_engine.h"
#include "engine/clash_api.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::node_health";
constexpr int kSnapshotAttempts = 3;
constexpr std::chrono::milliseconds kSnapshotRequestLimit{2000};
constexpr std::chrono::milliseconds kSnapshotRetryPause{500};
// The engine-side limit of the current node's probe.
constexpr std::uint32_t kCurrentProbeCapMs = 6000;

using runtime::Clock;

// The base outcome for every path: only report.current is set, and the other paths fill in just
// the fields they need.
HealthCheckOutcome skipped_check(std::string current) {
  HealthCheckOutcome outcome;
  outcome.report.current = std::move(current);
  return outcome;
}

// The main group's `now` and the text members of its `all`; both empty
// when the document has no such entry.
struct GroupMembers {
  std::string now;
  std::vector<std::string> all;
};

// A missing `proxies` or group entry gives empty members; a non-string `now` and any non-string
// element of `all` are ignored.
GroupMembers group_members(const json::Value& snapshot, const std::string& group) {
  GroupMembers members;
  const json::Value* proxies = json::member(snapshot, "proxies");
  const json::Value* entry = proxies != nullptr ? json::member(*proxies, group) : nullptr;
  if (entry == nullptr) return members;
  if (const json::Value* now = json::member(*entry, "now"); now != nullptr && now->is_string()) {
    members.now = now->get<std::string>();
  }
  if (const json::Value* all = json::member(*entry, "all"); all != nullptr && all->is_array()) {
    for (const json::Value& member : *all) {
      if (member.is_string()) members.all.push_back(member.get<std::string>());
    }
  }
  return members;
}

// The proxies document, or none when three tries (each within 2 s, 500 ms
// apart) or the deadline ran out first.
std::optional<json::Value> fetch_snapshot(std::uint16_t port, Clock::time_point deadline,
                                          const std::stop_token& stop) {
  for (int attempt = 1; attempt <= kSnapshotAttempts; ++attempt) {
    const Clock::time_point started = Clock::now();
    if (started >= deadline || stop.stop_requested()) return std::nullopt;
    // Each try is capped at the smaller of 2 s and the time left, rounded up to whole
    // milliseconds. For example, 1.2 s left gives a 1200 ms request.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - started);
    if (auto snapshot = fetch_clash_proxies(port, std::min(kSnapshotRequestLimit, left), stop)) {
      return snapshot;
    }
    // The deadline is checked again after a failed request, so once time has run out there is no
    // log line and no pause.
    if (Clock::now() >= deadline) return std::nullopt;
    log::debug(kTarget, "[NodeHealth] /proxies 拉取失败", {{"port", port}, {"attempt", attempt}});
    if (attempt < kSnapshotAttempts) {
      // The pause is cut short at the deadline; a stop during it is caught at the top of the next
      // attempt.
      runtime::sleep_until(std::min(Clock::now() + kSnapshotRetryPause, deadline), stop);
    }
  }
  return std::nullopt;
}

// The node the check is about: the caller's (trimmed) when the group lists
// it or lists nothing, else the group's own selection.
std::string current_node(const std::optional<std::string>& hint, const GroupMembers& members) {
  // An empty or whitespace-only hint falls back to the group's `now`.
  const std::string_view trimmed = hint ? unicode::trim(*hint) : std::string_view();
  if (trimmed.empty()) return members.now;
  // An empty `all` can neither confirm nor refute the hint, so the hint is used. A hint of " A "
  // with all [A, B] gives "A"; with all [B, C] it gives `now`.
  if (members.all.empty() ||
      std::find(members.all.begin(), members.all.end(), trimmed) != members.all.end()) {
    return std::string(trimmed);
  }
  log::info(kTarget, "[NodeHealth] 壳给的当前节点不在主组成员里，改以控制面 now 为准",
            {{"hint", *hint}});
  return members.now;
}

// The outcome for a current node that is down and no fallback answer.
HealthCheckOutcome down_without_fallback(const std::string& group, const std::string& node,
                                         const HealthCheckOptions& options, std::uint32_t tested,
                                         std::uint32_t alive) {
  HealthCheckOutcome outcome = skipped_check(node);
  outcome.report.tested = tested;
  outcome.report.alive = alive;
  // Only with auto_switch off does the outcome carry a fault context; with it on, only the counts
  // are reported.
  if (!options.auto_switch) outcome.fault_context = FaultContext{.group = group, .node = node};
  return outcome;
}

HealthCheckOutcome decide_on_batch(const std::string& group, const std::string& node,
                                   const std::string& group_now, const HealthCheckOptions& options,
                                   BatchProbeResult batch) {
  if (!batch.fastest) {
    // When no candidate was tested, or the deadline stopped the batch, the check counts as
    // skipped, with no counts and no fault context. Only a batch that ran to its end with every
    // candidate dead reports the node down.
    if (batch.tested == 0 || batch.deadline_hit) {
      log::warn(kTarget, "[NodeHealth] 总时限到且未测出可用节点，本次按跳过回",
                {{"group", group}, {"tested", batch.tested}});
      return skipped_check(node);
    }
    log::warn(kTarget, "[NodeHealth] 全部节点不可用，保持当前选择",
              {{"group", group}, {"tested", batch.tested}});
    return down_without_fallback(group, node, options, batch.tested, batch.alive);
  }

  HealthCheckOutcome outcome = skipped_check(node);
  outcome.report.tested = batch.tested;
  outcome.report.alive = batch.alive;
  const ProbeHit& fastest = *batch.fastest;
  if (!options.auto_switch) {
    log::warn(kTarget, "[NodeHealth] 当前节点不可用，autoSwitch 关闭，只出通告不切换",
              {{"group", group}, {"node", node}, {"tested", batch.tested}, {"alive", batch.alive}});
    FaultContext context{.group = group, .node = node};
    // Each hit's delay is reduced before it enters the context; the hits are moved out of the
    // batch.
    for (ProbeHit& hit : batch.hits) {
      hit.delay_ms = reduce_delay(hit.delay_ms, options.reduction_percent);
      context.alive_nodes.push_back(std::move(hit));
    }
    outcome.fault_context = std::move(context);
    return outcome;
  }
  // The comparison is with the group's `now`, not with `node`: when the hint differs from the
  // selection and the fastest node is the one already selected, no switch is planned.
  if (fastest.name == group_now) {
    log::info(kTarget, "[NodeHealth] 最快可用节点就是当前选中，不发切换",
              {{"group", group}, {"node", fastest.name}});
    return outcome;
  }
  const std::uint32_t reduced = reduce_delay(fastest.delay_ms, options.reduction_percent);
  log::info(kTarget, "[NodeHealth] 选出最快可用节点，待切换",
            {{"group", group},
             {"from", node},
             {"to", fastest.name},
             {"delay_ms", reduced},
             {"tested", batch.tested},
             {"alive", batch.alive}});
  outcome.report.delay_ms = reduced;
  outcome.switch_plan = SwitchPlan{.group = group, .target = fastest.name};
  return outcome;
}

}  // namespace

// The percentage is capped at 100 and the cut is rounded to the nearest millisecond in 64 bits.
// For 250 ms at 30%, the cut is (7500 + 50) / 100 = 75, giving 175. At 100% the cut equals the
// delay, so the result is 1, never 0. A percentage of 0, or a delay of UINT32_MAX, is returned
// unchanged.
std::uint32_t reduce_delay(std::uint32_t delay_ms, std::uint32_t percent) {
  const std::uint64_t p = std::min<std::uint32_t>(percent, 100);
  if (p == 0 || delay_ms == std::numeric_limits<std::uint32_t>::max()) return delay_ms;
  const std::uint64_t cut = (std::uint64_t{delay_ms} * p + 50) / 100;
  return cut >= delay_ms ? 1 : static_cast<std::uint32_t>(delay_ms - cut);
}

HealthCheckOutcome run_health_check(QueltCore& core, HealthCheckOptions options,
                                    std::stop_token stop) {
  // The deadline is fixed first, so the snapshot retries, the current node's probe and the batch
  // all draw on the same budget.
  const Clock::time_point deadline = Clock::now() + options.total_deadline;
  const std::string caller_node = options.node_hint.value_or("");
  const std::uint16_t port = options.api_port;
  if (port == 0) {
    log::warn(kTarget, "[NodeHealth] 无可用 Clash API 端口，跳过健康检查");
    return skipped_check(caller_node);
  }

  const std::optional<json::Value> snapshot = fetch_snapshot(port, deadline, stop);
  if (!snapshot) {
    log::warn(kTarget, "[NodeHealth] 控制面不可达，跳过健康检查", {{"port", port}});
    return skipped_check(caller_node);
  }
  const std::optional<std::string> group = find_main_group(*snapshot);
  if (!group) {
    log::warn(kTarget, "[NodeHealth] 快照里找不到主组，跳过健康检查");
    return skipped_check(caller_node);
  }
  const GroupMembers members = group_members(*snapshot, *group);
  const std::string node = current_node(options.node_hint, members);
  // An empty node gives a skipped outcome with an empty current node, not the caller's hint.
  if (node.empty()) {
    log::warn(kTarget, "[NodeHealth] 主组无当前选中节点，跳过健康检查", {{"group", *group}});
    return skipped_check("");
  }

  record_standby_use(core.statics());
  // The engine-side limit is the smaller of timeout_ms and 6 s. The task's own wait is whatever
  // remains of the deadline, clamped at zero once it has passed.
  const std::uint32_t probe_ms = std::min(options.timeout_ms, kCurrentProbeCapMs);
  const Clock::duration left = std::max(Clock::duration::zero(), deadline - Clock::now());
  auto probed = core.runtime().with_timeout(
      left,
      [port, node, url = options.test_url, probe_ms](std::stop_token task_stop) {
        return engine::clash_delay(port, node, url, probe_ms, task_stop);
      },
      stop);
  // Every task error gives a skipped outcome, but only a timeout is logged.
  if (!probed) {
    if (probed.error().kind == runtime::TaskError::Kind::TimedOut) {
      log::warn(kTarget, "[NodeHealth] 总时限到，当前节点还没测出结果，本次跳过",
                {{"group", *group}, {"node", node}});
    }
    return skipped_check(node);
  }
  // A delay means the node is up: the delay is reduced and reported with tested = alive = 1 and ok
  // set.
  if (*probed) {
    const std::uint32_t reduced = reduce_delay(**probed, options.reduction_percent);
    log::info(kTarget, "[NodeHealth] 当前节点可用",
              {{"group", *group}, {"node", node}, {"delay_ms", reduced}});
    HealthCheckOutcome outcome = skipped_check(node);
    outcome.report.delay_ms = reduced;
    outcome.report.tested = 1;
    outcome.report.alive = 1;
    outcome.report.ok = true;
    return outcome;
  }

  // With delay testing off, the node is reported down after one test with no live node, and there
  // is no batch.
  if (!options.delay_test_enabled) {
    log::warn(kTarget, "[NodeHealth] 当前节点不可用；OSS delayTest.enabled=false，不做批量兜底",
              {{"group", *group}, {"node", node}});
    return down_without_fallback(*group, node, options, 1, 0);
  }
  const RankedCandidates ranked = rank_candidates(*snapshot, members.all, node, options);
  log::warn(kTarget, "[NodeHealth] 当前节点不可用，开始批量兜底测速",
            {{"group", *group},
             {"node", node},
             {"candidates", ranked.names.size()},
             {"total", ranked.total}});
  // An empty candidate list is handled like disabled testing: one tested, zero alive.
  if (ranked.names.empty()) return down_without_fallback(*group, node, options, 1, 0);
  // early_stop is true, so the batch can end before every candidate is probed; the hits and counts
  // it returns are what decide_on_batch judges.
  BatchProbeResult batch = probe_candidates(core.runtime(), core.statics(), ranked.names, deadline,
                                            options, /*early_stop=*/true, stop);
  return decide_on_batch(*group, node, members.now, options, std::move(batch));
}

}  // namespace quelt
