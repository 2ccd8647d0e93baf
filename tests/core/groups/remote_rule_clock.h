#pragma once
// Hand-moved clocks for the remote rule tests: the core's wall clock (cache
// ages, fetch times) and monotonic clock (the refresh budget), wired into
// CoreOptions::engine_clocks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/core_options.h"

namespace quelt::core_testing {

class ManualClocks {
 public:
  // Some fixed instant well after 1970.
  static constexpr std::int64_t kStartWallMs = 1'700'000'000'000;

  void install(CoreOptions& options) const {
    options.engine_clocks.wall_now = [wall = wall_ms_] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall->load()));
    };
    options.engine_clocks.monotonic_now = [mono = monotonic_ms_] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono->load()));
    };
  }

  std::uint64_t wall_ms() const { return static_cast<std::uint64_t>(wall_ms_->load()); }
  void advance_monotonic(std::chrono::milliseconds by) { *monotonic_ms_ += by.count(); }
  void reset() {
    *wall_ms_ = kStartWallMs;
    *monotonic_ms_ = 1'000'000;
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> wall_ms_ =
      std::make_shared<std::atomic<std::int64_t>>(kStartWallMs);
  std::shared_ptr<std::atomic<std::int64_t>> monotonic_ms_ =
      std::make_shared<std::atomic<std::int64_t>>(1'000'000);
};

}  // namespace quelt::core_testing
