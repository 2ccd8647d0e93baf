#pragma once
// The panel API endpoint state of the remote app settings, held by the core
// as the api_endpoints cell: the operator's endpoint list, the endpoint in
// use and the CDN-block failure marks; and the millisecond clock the marks
// are written in. The panel request routing rotates and marks
// (core/session/api_endpoints.h); the endpoint choice of the app settings
// reads the marks on the same clock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quelt {

struct ApiEndpointState {
  // Panel API base URLs in the operator's order. URLs are compared as exact
  // texts everywhere (no normalisation of case, scheme or trailing '/').
  std::vector<std::string> endpoints{};
  // The endpoint in use for panel calls; none before a choice.
  std::optional<std::string> current{};
  // Endpoint URL -> EndpointClock reading of its last CDN-block failure.
  std::map<std::string, std::uint64_t> failures{};
};

// Whole milliseconds since a base instant taken from the monotonic clock at
// the first reading. One per core, on the core's clock, so the routing and
// the endpoint choice read marks against one base. Thread-safe: concurrent
// first readings agree on one base; later readings take no lock.
class EndpointClock {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit EndpointClock(Now now = &std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // Never decreases; 0 when the clock reads earlier than the base.
  [[nodiscard]] std::uint64_t now_ms() {
    std::call_once(base_once_, [this] { base_ = now_(); });
    const auto elapsed = now_() - base_;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }

 private:
  const Now now_;
  std::once_flag base_once_;
  std::chrono::steady_clock::time_point base_{};  // written once under base_once_
};

}  // namespace quelt
