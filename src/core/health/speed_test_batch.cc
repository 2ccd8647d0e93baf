/*
 * Runs one batch delay test. speed_test_batch_task publishes one pending row per node, then spawns
 * a node task for each node once a permit is free. Each node task measures its node through the
 * Clash API, writes the delay into a working list that all node tasks share, and publishes a copy
 * of the whole list to the job's rows. After every node task has joined, the working list is
 * published once more, a summary is logged and the done flag is set.
 */
#include "core/health/speed_test_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/core_statics.h"
#include "core/health/delay_test_params.h"
#include "core/health/node_delay.h"
#include "core/health/node_json_supported_by_engine.h"
#include "core/standby_engine.h"
#include "platform/log.h"

namespace quelt {
namespace {

constexpr std::string_view kTarget = "proxy_ffi::quelt_core::speed_test";

using WorkingRows = Cell<std::vector<SpeedTestResult>>;

void publish_results(SpeedTestRows& results, std::vector<SpeedTestResult> rows) {
  *results.lock_plain() = std::move(rows);
}

std::vector<SpeedTestResult> copy_rows(WorkingRows& rows) { return *rows.lock_plain(); }

// The protocol "type" text of a node, for log lines; empty when missing.
std::string batch_node_protocol(const json::Value& node) {
  if (!node.is_object()) return {};
  const auto protocol = node.find("protocol");
  if (protocol == node.end() || !protocol->is_object()) return {};
  const auto type = protocol->find("type");
  return type != protocol->end() && type->is_string() ? type->get<std::string>() : std::string();
}

struct NodeTaskInput {
  std::size_t index = 0;
  std::string name;
  const json::Value* node = nullptr;  // borrowed from the batch, which outlives its node tasks
  const BatchTestParams* params = nullptr;
  std::shared_ptr<WorkingRows> rows;
  std::shared_ptr<SpeedTestRows> results;
};

// Returns none when the engine kind cannot run the node's protocol, when no control API port is
// set, or when clash_delay_with_retry gets no delay; the first two cases make no request.
std::optional<std::uint32_t> measure_batch_node(const NodeTaskInput& input, CoreStatics& statics,
                                                std::stop_token stop) {
  const BatchTestParams& params = *input.params;
  if (!node_json_supported_by_engine(params.engine_type, *input.node)) {
    log::debug(kTarget, fmt::format("[测速] node={} 协议 {} 当前引擎不支持，跳过", input.name,
                                    batch_node_protocol(*input.node)));
    return std::nullopt;
  }
  if (params.api_port == 0) {
    log::debug(kTarget, fmt::format("[测速] node={} Clash API 不可用，测不出", input.name));
    return std::nullopt;
  }
  const DelayProbe probe{.node_name = input.name,
                         .test_url = params.test_url,
                         .timeout_ms = params.timeout_ms,
                         .api_port = params.api_port,
                         .retry_pause_ms = params.retry_pause_ms,
                         .attempts = params.retry_attempts};
  // Every attempt first records a standby use, so the standby's last use follows the batch's
  // requests.
  const DelayAttemptHooks hooks{
      .before_attempt = [&statics] { record_standby_use(statics); },
      .after_failure =
          [&] {
            log::trace(kTarget, fmt::format("[测速] Clash API node={} 超时/失败 timeout_ms={}",
                                            input.name, params.timeout_ms));
          },
      .after_success =
          [&](std::uint32_t delay) {
            log::trace(kTarget, fmt::format("[测速] Clash API node={} {}ms", input.name, delay));
          }};
  return clash_delay_with_retry(probe, stop, hooks);
}

void speed_test_node_task(const NodeTaskInput& input, CoreStatics& statics, std::stop_token stop) {
  const auto delay = measure_batch_node(input, statics, stop);
  // A cancelled batch's rows are gone with its job; an abandoned request
  // is no finding.
  if (stop.stop_requested()) return;
  std::vector<SpeedTestResult> copy;
  {
    // The reduction applies only to a measured delay; a node without one gets none, which marks
    // its row as finished without a delay.
    auto rows = input.rows->lock_plain();
    (*rows)[input.index].delay_ms =
        delay ? std::optional(reduce_delay_ms(*delay, input.params->reduction_percent))
              : std::nullopt;
    copy = *rows;
  }
  publish_results(*input.results, std::move(copy));
}

}  // namespace

std::string speed_test_row_name(const json::Value& node) {
  if (node.is_object()) {
    const auto name = node.find("name");
    if (name != node.end() && name->is_string()) return name->get<std::string>();
  }
  return "unknown";
}

void speed_test_batch_task(runtime::Runtime& runtime, CoreStatics& statics, SpeedTestBatch batch,
                           std::stop_token stop) {
  const auto started = runtime::Clock::now();
  // A nodes value that is not an array counts as zero nodes: no rows and no node tasks, then a
  // summary with total 0 and done.
  const std::size_t total = batch.nodes.is_array() ? batch.nodes.size() : 0;
  std::vector<SpeedTestResult> initial;
  initial.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    initial.push_back({.name = speed_test_row_name(batch.nodes[i]), .delay_ms = kDelayPending});
  }
  auto rows = std::make_shared<WorkingRows>(initial);
  publish_results(*batch.results, std::move(initial));

  if (total > 0) {
    // A concurrency of 0 still allows one node at a time.
    runtime::Semaphore permits(std::max<std::uint64_t>(1, batch.params.concurrency));
    // Dropping the set (also on cancel) stops every node task and waits for
    // it, before anything the node tasks borrow from this frame goes.
    runtime::JoinSet<void> node_tasks(runtime);
    for (std::size_t i = 0; i < total; ++i) {
      // A stop while waiting for a permit returns at once: the remaining rows stay pending, no
      // summary is logged and done stays false.
      auto permit = permits.acquire(stop);
      if (!permit) return;
      NodeTaskInput input{.index = i,
                          .name = (*rows->lock_plain())[i].name,
                          .node = &batch.nodes[i],
                          .params = &batch.params,
                          .rows = rows,
                          .results = batch.results};
      node_tasks.spawn([input = std::move(input), permit = std::move(*permit),
                        &statics](std::stop_token node_stop) {
        speed_test_node_task(input, statics, node_stop);
      });
    }
    while (!node_tasks.empty()) {
      // A node task that ended abnormally leaves its row as it was.
      if (!node_tasks.join_next(stop)) return;
    }
    // Once every node task has ended, the full working list is published, so the job's rows end
    // equal to it.
    publish_results(*batch.results, copy_rows(*rows));
  }

  const auto final_rows = copy_rows(*rows);
  // Only measured rows count as success. For example, of 5 nodes with 3 measured, 1 unsupported
  // and 1 still pending after its task ended abnormally, success is 3 and failed is 2.
  const auto success = static_cast<std::size_t>(
      std::ranges::count_if(final_rows, [](const SpeedTestResult& row) { return row.measured(); }));
  log::info(kTarget, "[测速] 批量完成",
            {{"job", batch.job_id},
             {"total", static_cast<unsigned long long>(total)},
             {"success", static_cast<unsigned long long>(success)},
             {"failed", static_cast<unsigned long long>(total - success)},
             {"elapsed_ms", static_cast<unsigned long long>(runtime::elapsed_ms(started))}});
  // done is set last, after the final publish, so a poller that sees it reads the final rows.
  batch.done->store(true);
}

}  // namespace quelt
