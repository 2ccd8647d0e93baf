#pragma once
// The delay test of one node, and the retry loop around one engine delay
// request that every delay test runs.
//
// test_node_delay is synchronous: it blocks its caller on the core's
// runtime (port resolution, a possible standby start, the probes); never
// call it from a task of that runtime. It never fails: every way of not
// measuring is a reason code.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quelt {

class QueltCore;

// Why a test gave no delay; the numbers are the front end's codes.
enum class NodeDelayReason : std::uint8_t {
  Disabled = 0,             // the settings switch for this kind of test is off
  NodeUnreadable = 1,       // the text is not one node
  ProtocolUnsupported = 2,  // the current engine kind cannot run the node
  NoControlApi = 3,         // Xray, or no control API port could be found or started
  ProbeFailed = 4,          // every attempt failed (also: the settings lock is poisoned)
  Measured = 255,           // delay_ms holds the delay
};

struct NodeDelayOutcome {
  // The reduced delay; present only with Measured.
  std::optional<std::uint32_t> delay_ms;
  NodeDelayReason reason = NodeDelayReason::ProbeFailed;

  bool operator==(const NodeDelayOutcome&) const = default;
};

// Which settings switch gates the test.
enum class DelayTestSwitch {
  Enabled,            // delayTest.enabled: a candidate of an automatic choice
  SingleNodeEnabled,  // delayTest.singleNodeEnabled: one node the user asked about
};

// Measures `node_json` (one node object) through `api_port` when it
// answers, else through a live engine holding the node or the standby
// engine.
[[nodiscard]] NodeDelayOutcome test_node_delay(QueltCore& core, std::string node_json,
                                               std::uint16_t api_port, DelayTestSwitch gate);

// One node's delay requests.
struct DelayProbe {
  std::string node_name;
  std::string test_url;
  std::uint32_t timeout_ms = 6000;  // engine-side limit of one attempt
  std::uint16_t api_port = 0;
  std::uint64_t retry_pause_ms = 200;  // between two attempts; 0: none
  std::uint32_t attempts = 2;          // 0: no request at all
};

// What a caller adds around each attempt.
struct DelayAttemptHooks {
  std::function<void()> before_attempt{};
  std::function<void()> after_failure{};
  std::function<void(std::uint32_t delay_ms)> after_success{};
};

// Up to `attempts` engine delay requests with the pause between failures;
// the first delay ends the loop ("[测速] 第 N 次尝试成功" when N > 1). None
// when every attempt failed or `stop` was triggered.
[[nodiscard]] std::optional<std::uint32_t> clash_delay_with_retry(
    const DelayProbe& probe, std::stop_token stop, const DelayAttemptHooks& hooks = {});

}  // namespace quelt
