#pragma once
// The body of one batch delay test: one node task per node, at most
// `concurrency` of them probing at a time, each writing its node's row into
// the job's rows; then one summary line and the job's done flag.
//
// Runs as a task of the core's runtime. Each node task takes its permit
// before it is spawned, so a batch never holds more threads than permits.
// Aborting the batch task stops its node tasks (their requests are
// abandoned), starts no further request, logs no summary and releases the
// standby user registration.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/health/speed_test_job.h"
#include "core/health/standby_user.h"
#include "core/settings/delay_test_settings.h"
#include "engine/engine_type.h"
#include "platform/json.h"
#include "platform/runtime.h"

namespace quelt {

struct CoreStatics;

// The parameters a batch runs with: the caller's delay-test parameters with
// every 0 replaced by the default, and the port and engine kind settled.
struct BatchTestParams {
  std::string test_url;
  std::uint64_t concurrency = 10;  // nodes probed at once; 0 counts as 1
  std::uint64_t retry_pause_ms = 200;
  std::uint32_t timeout_ms = 6000;
  std::uint32_t retry_attempts = 2;
  std::uint32_t reduction_percent = 0;
  std::uint16_t api_port = 0;  // 0: no control API, every row ends without a delay
  DelayTestMethod method_type = DelayTestMethod::Http;
  // The engine kind that must run the nodes; none: every node is tried.
  std::optional<engine::EngineType> engine_type{};
};

struct SpeedTestBatch {
  // The nodes, an array of any JSON values, in input order.
  json::Value nodes;
  BatchTestParams params;
  std::string job_id;
  // Shared with the job table.
  std::shared_ptr<SpeedTestRows> results;
  std::shared_ptr<std::atomic<bool>> done;
  // Released when the batch ends or is dropped.
  StandbyUserRegistration standby_user;
};

// The row name of a node: its "name" text (even empty), else "unknown".
[[nodiscard]] std::string speed_test_row_name(const json::Value& node);

// Runs the batch on `runtime` (node tasks) until done or `stop`. `statics`
// carries the standby engine's record, refreshed before every request.
void speed_test_batch_task(runtime::Runtime& runtime, CoreStatics& statics, SpeedTestBatch batch,
                           std::stop_token stop);

}  // namespace quelt
