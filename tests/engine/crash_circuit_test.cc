/*
 * Tests the crash circuit breaker against a clock the test sets. ManualCircuit moves that clock to
 * an offset from kT0 before each crash or status query, so window starts and block deadlines
 * compare as exact numbers. A table checks the window, count, deadline and logged block lines
 * after each crash sequence. The other tests check that a block ends by time alone, that reset
 * restores the default state, and that a circuit built without a clock starts open.
 */
#include "engine/crash_circuit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace quelt::engine {
namespace {

using quelt::testing::LogCapture;

// Base instant in seconds; every offset in the tests is added to it, and the wall-clock test
// checks that real time is already past it.
constexpr std::uint64_t kT0 = 1'700'000'000;

// A circuit on a clock the test sets, in seconds after kT0.
struct ManualCircuit {
  std::atomic<std::uint64_t> now{kT0};
  // The lambda reads now on every call, so assigning now before a call moves the circuit's time to
  // exactly that second.
  CrashCircuit circuit{[this] { return now.load(); }};
  void crash_at(std::uint64_t offset) {
    now = kT0 + offset;
    circuit.record_crash();
  }
  CrashCircuitStatus status_at(std::uint64_t offset) {
    now = kT0 + offset;
    return circuit.status();
  }
};

std::string block_line(std::uint32_t count) {
  return "ERROR proxy_engine::crash_circuit: [circuit_breaker] 引擎 60s 内崩 " +
         std::to_string(count) + " 次,阻止后续 spawn 30s";
}

TEST(CrashCircuit, CountsCrashesPerWindowAndBlocksFromTheFifth) {
  struct Row {
    std::string name;
    std::vector<std::uint64_t> crashes;  // seconds after kT0
    CrashCircuitState after;             // offsets are added to kT0 below
    std::vector<std::uint32_t> block_lines;
  };
  // Worked rows: crashes at 0..40 share the window opened at 0, and the fifth blocks until 40 + 30
  // = 70 and logs count 5. A crash at 60 still falls in the window from 0, but 61 opens a new one
  // at 61 with count 1. Crashes at 45 and 50 during the block log counts 6 and 7 and push the end
  // to 50 + 30 = 80.
  const Row rows[] = {
      {"five in forty seconds", {0, 10, 20, 30, 40}, {0, 5, 70}, {5}},
      {"sixty seconds apart stay one window", {0, 60}, {0, 2, 0}, {}},
      {"sixty-one seconds apart open a new window", {0, 61}, {61, 1, 0}, {}},
      {"crashes after a block renew it", {0, 10, 20, 30, 40, 45, 50}, {0, 7, 80}, {5, 6, 7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManualCircuit manual;
    LogCapture logs;
    for (std::uint64_t at : row.crashes) manual.crash_at(at);
    CrashCircuitState expected = row.after;
    expected.window_start += kT0;
    // A blocked_until of 0 means no block, so it is left unshifted.
    if (expected.blocked_until != 0) expected.blocked_until += kT0;
    EXPECT_EQ(manual.circuit.snapshot(), expected);
    std::vector<std::string> expected_lines;
    for (std::uint32_t count : row.block_lines) expected_lines.push_back(block_line(count));
    EXPECT_EQ(logs.lines(), expected_lines);
  }
}

TEST(CrashCircuit, BlockEndsByTimeAlone) {
  ManualCircuit manual;
  for (std::uint64_t at : {0, 10, 20, 30, 40}) manual.crash_at(at);
  // The block set at 40 has 30 seconds left, 1 at 69, and is over at 70 = 40 + 30 with no further
  // call needed.
  EXPECT_EQ(manual.status_at(40), (CrashCircuitStatus{true, 30}));
  EXPECT_EQ(manual.status_at(69), (CrashCircuitStatus{true, 1}));
  EXPECT_FALSE(manual.status_at(70).blocked);
  EXPECT_FALSE(manual.status_at(1000).blocked);
}

TEST(CrashCircuit, ResetClearsEverything) {
  ManualCircuit manual;
  for (std::uint64_t at : {0, 1, 2, 3, 4}) manual.crash_at(at);
  manual.circuit.reset();
  // Reset drops the window, count and block, leaving the default state.
  EXPECT_EQ(manual.circuit.snapshot(), CrashCircuitState{});
  EXPECT_FALSE(manual.status_at(5).blocked);
  manual.crash_at(6);  // the first crash after a reset opens a window
  EXPECT_EQ(manual.circuit.snapshot(), (CrashCircuitState{kT0 + 6, 1, 0}));
}

TEST(CrashCircuit, NeverBlockedCircuitIsOpen) {
  EXPECT_FALSE(CrashCircuit().status().blocked);
  // A default-built circuit reports open, and the wall clock in seconds lies beyond kT0.
  EXPECT_GT(system_wall_seconds(), kT0);
}

}  // namespace
}  // namespace quelt::engine
