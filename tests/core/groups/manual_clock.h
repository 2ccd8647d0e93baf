#pragma once
// A monotonic clock that moves only when the test says so, to put in
// CoreOptions::engine_clocks. Copies share one time.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace quelt::core_testing {

class ManualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Advances by `step` on every reading (after returning the current time).
  explicit ManualClock(std::chrono::milliseconds step = {}) : step_(step) {}

  void advance(std::chrono::milliseconds by) { *now_ = now_->load() + by; }
  std::function<TimePoint()> reader() const {
    return [now = now_, step = step_] { return now->exchange(now->load() + step); };
  }

 private:
  std::shared_ptr<std::atomic<TimePoint>> now_ =
      std::make_shared<std::atomic<TimePoint>>(TimePoint{} + std::chrono::hours(1));
  std::chrono::milliseconds step_;
};

}  // namespace quelt::core_testing
