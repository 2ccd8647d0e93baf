#pragma once
// Waiting in tests for something another thread or process does promptly.

#include <chrono>
#include <functional>
#include <thread>

namespace quelt::testing {

// Polls `done` until it holds or `limit` passes. The limit is generous on
// purpose: only a hang reaches it, so it never decides a timing question.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quelt::testing
