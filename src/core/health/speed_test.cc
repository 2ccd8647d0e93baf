/*
 * Starts batch delay tests as jobs and answers their polls. speed_test_start checks its
 * preconditions in a fixed order, settles the parameters and the control API port, and fills one
 * pending row per node. It then spawns speed_test_batch_task on the core's runtime and registers
 * the job under a fresh id. core.speed_test_jobs is the state every entry point shares: snapshot
 * and is_done copy from it, cancel aborts and removes an entry, and each registration first drops
 * the entries whose done flag is set.
 */
#include "core/health/speed_test.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/engine_probes.h"
#include "core/health/speed_test_batch.h"
#include "core/health/standby_user.h"
#include "core/health/test_engine.h"
#include "core/quelt_core.h"
#include "core/standby_engine.h"
#include "foundation/redact.h"
#include "node/standard_node.h"
#include "platform/crypto.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::speed_test";
constexpr std::size_t kBadNodesHeadBytes = 200;

// "{prefix}{uuid}". The UUID comes from the system's randomness; should
// that ever fail, the clock keeps ids of one process apart.
std::string new_job_id(std::string_view prefix) {
  auto uuid = crypto::uuid_v4();
  if (uuid) return std::string(prefix) + *uuid;
  // Fallback id: the steady clock's bits above 48 fill the first group and its low 48 bits fill
  // the last group; the middle groups are fixed, so the text keeps the UUID shape.
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{}{:08x}-0000-4000-8000-{:012x}", prefix,
                     static_cast<std::uint32_t>(ticks >> 48),
                     static_cast<std::uint64_t>(ticks) & 0xffffffffffffULL);
}

// Drops every finished job (their tasks have ended), then adds `job`.
void register_speed_test_job(QueltCore& core, std::string id, SpeedTestJob job) {
  auto jobs = core.speed_test_jobs.lock_plain();
  // Only entries whose done flag is set are dropped; a running batch stays until it finishes or is
  // cancelled.
  std::erase_if(*jobs, [](const auto& entry) { return entry.second.done->load(); });
  jobs->insert_or_assign(std::move(id), std::move(job));
}

// The kind of a JSON value as a reader's type error names it.
std::string_view json_kind_name(const json::Value& value) {
  if (value.is_object()) return "map";
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "boolean";
  if (value.is_null()) return "unit value";
  // Only called for a value that is not an array, so whatever is left after the four checks is a
  // number.
  return "number";
}

bool delay_tests_enabled(QueltCore& core) {
  // A poisoned lock counts as switched on.
  return core.cached_delay_test.lock_plain()->enabled;
}

// A switched-off test still yields an id: its entry is done from the start, holds no rows and a
// no-op task, so is_done returns true and cancel still finds it.
std::string disabled_speed_test(QueltCore& core) {
  log::info(kTarget, "[FFI] speed_test_start OSS delayTest.enabled=false 短路");
  std::string id = new_job_id("st-disabled-");
  SpeedTestJob job;
  job.done->store(true);
  job.task = core.runtime().spawn([](std::stop_token) {});
  register_speed_test_job(core, id, std::move(job));
  return id;
}

// Only input that parses as standard nodes is probed, over all campus domains; otherwise the check
// is skipped and the start goes on.
void campus_check_for_batch(QueltCore& core, std::string_view nodes_json) {
  auto nodes = node::parse_node_list_json(nodes_json);
  if (!nodes) {
    log::info(kTarget,
              fmt::format("[测速] 节点不是标准形态,跳过校园网探测: {}", nodes.error().text()));
    return;
  }
  campus_check_for_nodes(core, *nodes, CampusDomains::All);
}

// When a standby engine runs another node set than `nodes_json`'s, it is
// restarted with this one. The caller's port, or the new engine's; 0 when
// the restart did not come about (the port resolution then finds one).
std::uint16_t restart_standby_for_nodes(QueltCore& core, std::string_view nodes_json,
                                        std::uint16_t given_port) {
  CoreStatics& statics = core.statics();
  // Cheap checks run first, without the lifecycle lock: no active standby, or no reload needed,
  // keeps the caller's port.
  if (!statics.standby_state.lock_plain()->active) return given_port;
  if (!engine_needs_reload_for_nodes(core, nodes_json)) return given_port;
  log::info(kTarget, "[测速] 待机引擎的节点集与本次不符，换一份重起");
  // The standby may have stopped between the first check and taking this lock, so active and
  // generation are read again under it.
  std::lock_guard lifecycle(statics.engine_lifecycle_lock);
  std::uint64_t generation = 0;
  {
    auto standby = statics.standby_state.lock_plain();
    if (!standby->active) return 0;
    generation = standby->generation;
  }
  // If the stop reports false, 0 lets resolve_test_api_port find or start an engine itself; after
  // a restart the new engine's port replaces even a nonzero caller port.
  if (!stop_standby_engine(core, generation)) return 0;
  auto started = start_standby_engine(core, std::string(nodes_json));
  if (!started) {
    log::warn(kTarget, "[standby] 按新名单重起待机引擎失败",
              {{"error", to_string(started.error())}});
    return 0;
  }
  return *started;
}

}  // namespace

// A numeric field keeps the caller's value unless it is 0, e.g. timeout_ms 0 with a default of
// 6000 gives 6000, while concurrency 4 stays 4. reduction_percent and method_type are copied even
// when 0.
BatchTestParams merge_delay_test_params(QueltCore& core, const DelayTestParams& params) {
  const DelayTestParams defaults = delay_test_params(core);
  const auto or_default = [](auto given, auto fallback) { return given != 0 ? given : fallback; };
  return BatchTestParams{
      .test_url = unicode::trim(params.test_url).empty()
                      ? defaults.test_url
                      : normalize_delay_test_url(core, params.test_url),
      .concurrency =
          or_default(std::uint64_t{params.concurrency}, std::uint64_t{defaults.concurrency}),
      .retry_pause_ms = or_default(params.retry_pause_ms, defaults.retry_pause_ms),
      .timeout_ms = or_default(params.timeout_ms, defaults.timeout_ms),
      .retry_attempts = or_default(params.retry_attempts, defaults.retry_attempts),
      .reduction_percent = params.reduction_percent,
      .api_port = params.api_port,
      .method_type = params.method_type,
      .engine_type = std::nullopt};
}

std::expected<std::string, CoreError> speed_test_start(QueltCore& core, std::string nodes_json,
                                                       DelayTestParams params) {
  log::info(kTarget, fmt::format("[FFI] speed_test_start 入口: nodes_json_len={}b, api_port={}, "
                                 "timeout_ms={}, concurrency={}, retry_attempts={}",
                                 nodes_json.size(), params.api_port, params.timeout_ms,
                                 params.concurrency, params.retry_attempts));
  // The Xray check comes before the enabled check, so an Xray setup reports engine_not_running
  // even when delay tests are switched off.
  if (is_xray_engine(core, "speed_test_start")) {
    return std::unexpected(CoreError::from_code("engine_not_running"));
  }
  if (!delay_tests_enabled(core)) return disabled_speed_test(core);

  auto nodes = json::parse(nodes_json);
  // A value that parses but is not an array gets a reader-style message, e.g. an object gives
  // "invalid type: map, expected a sequence".
  if (!nodes || !nodes->is_array()) {
    const std::string error =
        nodes ? fmt::format("invalid type: {}, expected a sequence", json_kind_name(*nodes))
              : nodes.error().text();
    log::warn(kTarget,
              fmt::format("[FFI] speed_test_start: nodes_json 解析失败 len={}b err={} head={}",
                          nodes_json.size(), error,
                          redact_credential_fields(
                              truncate_to_char_boundary(nodes_json, kBadNodesHeadBytes))));
    return std::unexpected(CoreError::internal("internal_serialize_failed", error));
  }
  campus_check_for_batch(core, nodes_json);

  std::string job_id = new_job_id("st-");
  BatchTestParams batch_params = merge_delay_test_params(core, params);
  batch_params.engine_type = delay_test_engine_type(core);
  const std::uint16_t port = restart_standby_for_nodes(core, nodes_json, params.api_port);
  auto resolved = resolve_test_api_port(core, port, nodes_json);
  // Without a usable control API, no job is registered.
  if (!resolved) {
    log::warn(kTarget, "[测速] 没有可用的引擎 Clash API，整批测速取消",
              {{"error", to_string(resolved.error())}});
    return std::unexpected(std::move(resolved.error()));
  }
  batch_params.api_port = *resolved;
  log::info(kTarget, fmt::format("[测速] start job={}, {}个节点, api_port={}, test_url={}, "
                                 "timeout={}ms",
                                 job_id, nodes->size(), batch_params.api_port,
                                 std::string(redact_sensitive(batch_params.test_url)),
                                 batch_params.timeout_ms));

  // Rows are filled before the job is registered, so the first snapshot already shows one pending
  // row per node.
  SpeedTestJob job;
  {
    std::vector<SpeedTestResult> rows;
    rows.reserve(nodes->size());
    for (const json::Value& node : *nodes) {
      rows.push_back({.name = speed_test_row_name(node), .delay_ms = kDelayPending});
    }
    *job.results->lock_plain() = std::move(rows);
  }
  // The standby claim moves into the batch, so the standby counts as busy from before the spawn
  // until the batch is dropped.
  SpeedTestBatch batch{.nodes = std::move(*nodes),
                       .params = std::move(batch_params),
                       .job_id = job_id,
                       .results = job.results,
                       .done = job.done,
                       .standby_user = register_standby_user(core.statics())};
  // The runtime outlives its tasks; the statics outlive every core.
  job.task = core.runtime().spawn([&runtime = core.runtime(), &statics = core.statics(),
                                   batch = std::move(batch)](std::stop_token stop) mutable {
    speed_test_batch_task(runtime, statics, std::move(batch), stop);
  });
  register_speed_test_job(core, job_id, std::move(job));
  return job_id;
}

// Copies under the table lock, then the job's row lock; an unknown id yields an empty list.
std::vector<SpeedTestResult> speed_test_snapshot(QueltCore& core, std::string_view job_id) {
  std::vector<SpeedTestResult> rows;
  {
    auto jobs = core.speed_test_jobs.lock_plain();
    if (const auto it = jobs->find(std::string(job_id)); it != jobs->end()) {
      rows = *it->second.results->lock_plain();
    }
  }
  const auto measured = std::ranges::count_if(rows, [](const auto& row) { return row.measured(); });
  log::trace(kTarget, "polling 测速进度",
             {{"method", "speed_test_snapshot"},
              {"job_id", job_id},
              {"total", static_cast<unsigned long long>(rows.size())},
              {"done", static_cast<long long>(measured)}});
  return rows;
}

bool speed_test_is_done(QueltCore& core, std::string_view job_id) {
  // Starts true, so a missing or cancelled id reads as done.
  bool done = true;
  {
    auto jobs = core.speed_test_jobs.lock_plain();
    if (const auto it = jobs->find(std::string(job_id)); it != jobs->end()) {
      done = it->second.done->load();
    }
  }
  log::trace(kTarget, "polling",
             {{"method", "speed_test_is_done"}, {"job_id", job_id}, {"done", done}});
  return done;
}

bool speed_test_cancel(QueltCore& core, std::string_view job_id) {
  bool hit = false;
  {
    auto jobs = core.speed_test_jobs.lock_plain();
    if (const auto it = jobs->find(std::string(job_id)); it != jobs->end()) {
      // The batch holds its own shared pointers to results and done, so its writes after the abort
      // land in objects it still owns.
      it->second.task.abort();
      jobs->erase(it);
      hit = true;
    }
  }
  log::info(kTarget, "▶ 取消测速 job",
            {{"method", "speed_test_cancel"}, {"job_id", job_id}, {"hit", hit}});
  return hit;
}

}  // namespace quelt
