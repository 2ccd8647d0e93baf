#pragma once
// The delay test of one proxy: the time to reach the node's server and port
// and then fetch the test URL (directly: the stand-in engine does not speak
// the node's protocol), all within the caller's time limit.

#include <chrono>
#include <cstdint>
#include <string>

namespace engine_double {

// What a delay test reaches once groups are resolved to their current member.
struct DelayTarget {
  enum class Kind {
    Node,    // a configured proxy: connect to server:port first
    Direct,  // the built-in DIRECT: only the URL fetch
    Reject,  // the built-in REJECT: always fails
  };
  Kind kind = Kind::Direct;
  std::string server;
  std::uint16_t port = 0;
};

struct DelayOutcome {
  enum class Kind {
    Ok,       // delay holds the milliseconds, at least 1
    Timeout,  // the time limit ran out first (the engine answers 504)
    Failed,   // refused, unreachable or a broken fetch (the engine answers 503)
  };
  Kind kind = Kind::Failed;
  std::chrono::milliseconds delay{0};
  std::string detail;  // why it failed, for the log
};

// Blocks for at most about the time limit. A limit of zero or less has run
// out before the test starts. Test URLs are http:// or https://.
DelayOutcome measure_delay(const DelayTarget& target, const std::string& url,
                           std::chrono::milliseconds limit);

}  // namespace engine_double
