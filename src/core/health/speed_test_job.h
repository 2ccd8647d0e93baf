#pragma once
// One entry of the core's speed-test job table: a batch delay test that a
// front end started and now polls. The standby engine's idle check reads
// only `done`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/named_lock.h"
#include "platform/runtime.h"

namespace quelt {

// The delay of a row whose node has not been tested yet.
inline constexpr std::uint32_t kDelayPending = 4294967295;

// One row of a batch test.
struct SpeedTestResult {
  std::string name;
  // kDelayPending: not finished; another value: the measured delay after
  // the operator's reduction; none: finished without a delay.
  std::optional<std::uint32_t> delay_ms;

  bool finished() const { return delay_ms != kDelayPending; }
  bool measured() const { return delay_ms.has_value() && *delay_ms != kDelayPending; }
  bool operator==(const SpeedTestResult&) const = default;
};

// The rows snapshots copy, shared by the table and the batch task. Taken
// with lock_plain(): a poison mark is ignored.
using SpeedTestRows = Cell<std::vector<SpeedTestResult>>;

struct SpeedTestJob {
  // One row per node of the input, in input order; the batch task replaces
  // the whole list after every finished node.
  std::shared_ptr<SpeedTestRows> results = std::make_shared<SpeedTestRows>();
  // The batch task; aborted on cancel.
  runtime::Task<void> task{};
  // Set once the batch task has published its last rows (from the start
  // for a disabled test); never cleared.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quelt
