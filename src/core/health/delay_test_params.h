#pragma once
// The parameters every delay test starts from: the operator's delay-test
// settings combined with fixed attempt limits, and the probe URL made safe
// from carrier middleware answering plain-HTTP probes on the spot.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings/delay_test_settings.h"

namespace quelt {

class QueltCore;

// The plain-HTTP form of the built-in probe: upgraded to kDefaultDelayTestUrl.
inline constexpr std::string_view kPlainHttpDelayTestUrl = "http://www.gstatic.com/generate_204";

struct DelayTestParams {
  std::string test_url{kDefaultDelayTestUrl};
  // Pause between two attempts on the same node.
  std::uint64_t retry_pause_ms = 200;
  // One attempt's limit.
  std::uint32_t timeout_ms = 6000;
  // Nodes probed at the same time in a batch.
  std::uint32_t concurrency = 10;
  // Attempts per node: the first try and one retry.
  std::uint32_t retry_attempts = 2;
  // Percent taken off a measured delay; 0: none. Capped where applied.
  std::uint32_t reduction_percent = 0;
  // The control port of an engine to test through; 0: none known.
  std::uint16_t api_port = 0;
  DelayTestMethod method_type = DelayTestMethod::Http;
};

// The core's delay-test settings with the fixed limits. Never fails.
[[nodiscard]] DelayTestParams delay_test_params(QueltCore& core);

// The plain-HTTP built-in probe becomes the HTTPS one; any other URL comes
// back unchanged (untrimmed), a plain-HTTP one reported once per process.
[[nodiscard]] std::string normalize_delay_test_url(QueltCore& core, std::string_view url);

[[nodiscard]] std::string_view delay_test_method_name(DelayTestMethod method);

// A measured delay as it is shown and compared: less `percent` of it
// (above 100 counts as 100), rounded half up, and never below 1. Percent 0
// and the all-ones "not finished" value leave it unchanged.
[[nodiscard]] std::uint32_t reduce_delay_ms(std::uint32_t delay_ms, std::uint32_t percent);

}  // namespace quelt
