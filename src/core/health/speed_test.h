#pragma once
// Batch delay tests as jobs: speed_test_start checks the preconditions,
// settles the parameters and the control API port, registers a job in the
// core's speed_test_jobs table and spawns its batch task; it returns the job
// id ("st-" and a random UUID; "st-disabled-..." for a test the settings
// switched off, already done and without rows). The caller then polls
// speed_test_snapshot and speed_test_is_done and ends with
// speed_test_cancel, also for a finished job.
//
// speed_test_start blocks its caller for the campus check, a standby
// restart and the port resolution, never for the batch itself; never call
// it from a task of the core's runtime. The other three only copy or
// remove table entries. An unknown id: no rows, done, nothing to cancel.
// Finished jobs stay in the table until cancelled or until the next start
// registers a job.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/health/delay_test_params.h"
#include "core/health/speed_test_job.h"
#include "foundation/core_error.h"

namespace quelt {

class QueltCore;
struct BatchTestParams;

// Starts a batch test of `nodes_json` (a JSON array). Errors:
// engine_not_running (Xray), internal_serialize_failed (not an array), and
// the port resolution's CoreError unchanged.
[[nodiscard]] std::expected<std::string, CoreError> speed_test_start(QueltCore& core,
                                                                     std::string nodes_json,
                                                                     DelayTestParams params);

// A copy of the job's rows, in input order.
[[nodiscard]] std::vector<SpeedTestResult> speed_test_snapshot(QueltCore& core,
                                                               std::string_view job_id);

// The job has published its last rows.
[[nodiscard]] bool speed_test_is_done(QueltCore& core, std::string_view job_id);

// Removes the job and stops its batch task; false when there was none.
bool speed_test_cancel(QueltCore& core, std::string_view job_id);

// The caller's parameters with every 0 (and a blank URL) replaced by the
// defaults; the caller's api_port, no engine kind.
[[nodiscard]] BatchTestParams merge_delay_test_params(QueltCore& core,
                                                      const DelayTestParams& params);

}  // namespace quelt
