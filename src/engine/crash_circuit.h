#pragma once
// The crash circuit: five engine crashes within 60 s block further engine
// starts for 30 s from the latest crash. The core's engine start, node
// choice and mode switch ask it before they act and refuse while it blocks;
// the circuit itself only answers.
//
// Time is the wall clock in whole seconds since the epoch (a clock before
// the epoch reads 0), injectable for tests. One circuit per process
// (process_crash_circuit); more only in tests. Thread-safe. Lock order: the
// engine's shared-state lock before the circuit's.

#include <cstdint>
#include <functional>

#include "foundation/named_lock.h"

namespace quelt::engine {

// Seconds since the Unix epoch.
using WallSeconds = std::function<std::uint64_t()>;
[[nodiscard]] std::uint64_t system_wall_seconds();

// A crash more than this after the window's start opens a new window.
inline constexpr std::uint64_t kCrashWindowSecs = 60;
inline constexpr std::uint32_t kCrashThreshold = 5;
inline constexpr std::uint64_t kCrashBlockSecs = 30;

struct CrashCircuitState {
  std::uint64_t window_start = 0;
  std::uint32_t count = 0;          // crashes in the window; saturates
  std::uint64_t blocked_until = 0;  // 0: never blocked
  bool operator==(const CrashCircuitState&) const = default;
};

struct CrashCircuitStatus {
  bool blocked = false;
  std::uint64_t remaining_secs = 0;  // meaningful only while blocked
  bool operator==(const CrashCircuitStatus&) const = default;
};

class CrashCircuit {
 public:
  explicit CrashCircuit(WallSeconds now = system_wall_seconds) : now_(std::move(now)) {}

  // Counts one crash (the caller leaves clean exits out). From the
  // threshold on, each crash (re)blocks and logs an ERROR line.
  void record_crash();
  // Window, count and block back to 0: the engine ran long enough.
  void reset();
  [[nodiscard]] CrashCircuitStatus status();
  [[nodiscard]] CrashCircuitState snapshot();

 private:
  WallSeconds now_;
  Cell<CrashCircuitState> state_;
};

// The process's circuit.
[[nodiscard]] CrashCircuit& process_crash_circuit();

// Whether the process's circuit blocks engine starts now, and for how long.
[[nodiscard]] CrashCircuitStatus crash_circuit_blocked();

}  // namespace quelt::engine
