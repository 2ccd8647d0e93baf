/*
 * Implements the crash circuit. record_crash counts crashes in a window that opens at the first
 * crash, and once the count reaches the threshold it sets a block deadline. status compares that
 * deadline with the injected clock. All state sits in one locked cell that every method reads or
 * writes under lock_plain.
 */
#include "engine/crash_circuit.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "platform/log.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kTarget = "proxy_engine::crash_circuit";

}  // namespace

std::uint64_t system_wall_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before the epoch gives a negative count, which reads as 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void CrashCircuit::record_crash() {
  const std::uint64_t now = now_();
  std::uint32_t blocked_count = 0;
  {
    // Taken plainly: a half-done update by a failed holder is kept as is.
    auto circuit = state_.lock_plain();
    // A clock that went back yields 0 instead of a wrapped difference.
    const std::uint64_t since_start = now > circuit->window_start ? now - circuit->window_start : 0;
    // Crashes at 100, 110, 120, 130 and 140 all fall within 60 s of 100, so the fifth blocks until
    // 170; a sixth at 150 moves the block to 180.
    if (circuit->count == 0 || since_start > kCrashWindowSecs) {
      *circuit = {.window_start = now, .count = 1, .blocked_until = 0};
    } else {
      if (circuit->count < std::numeric_limits<std::uint32_t>::max()) ++circuit->count;
      if (circuit->count >= kCrashThreshold) {
        circuit->blocked_until = now + kCrashBlockSecs;
        blocked_count = circuit->count;
      }
    }
  }
  // The error is logged after the lock is released.
  if (blocked_count != 0) {
    log::error(kTarget, fmt::format("[circuit_breaker] 引擎 {}s 内崩 {} 次,阻止后续 spawn {}s",
                                    kCrashWindowSecs, blocked_count, kCrashBlockSecs));
  }
}

void CrashCircuit::reset() { *state_.lock_plain() = CrashCircuitState{}; }

CrashCircuitStatus CrashCircuit::status() {
  auto circuit = state_.lock_plain();
  const std::uint64_t now = now_();
  // A deadline of 0 or one already passed means not blocked; a deadline of 170 at 165 leaves 5 s.
  if (circuit->blocked_until <= now) return {};
  return {.blocked = true, .remaining_secs = circuit->blocked_until - now};
}

CrashCircuitState CrashCircuit::snapshot() { return *state_.lock_plain(); }

CrashCircuit& process_crash_circuit() {
  static CrashCircuit* circuit = new CrashCircuit();  // never destroyed: used until exit
  return *circuit;
}

CrashCircuitStatus crash_circuit_blocked() { return process_crash_circuit().status(); }

}  // namespace quelt::engine
