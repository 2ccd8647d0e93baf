#pragma once
// The delay-test settings of the core's cached_delay_test cell: the values
// every delay test starts from until the remote app settings replace them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

// The built-in probe: answers 204 with an empty body.
inline constexpr std::string_view kDefaultDelayTestUrl = "https://www.gstatic.com/generate_204";

enum class DelayTestMethod : std::uint8_t { Http, Https, Ping };

struct DelayTestSettings {
  // The URL each delay test fetches through a node.
  std::string test_url{kDefaultDelayTestUrl};
  DelayTestMethod method = DelayTestMethod::Http;
  // Percent taken off measured delays before they are shown; none: no cut.
  std::optional<std::uint32_t> delay_reduction_percent{};
  // Delay tests are offered at all.
  bool enabled = true;
  // Tests run on their own after a node fetch.
  bool auto_test = true;
  // A single node may be tested on its own.
  bool single_node_enabled = true;
  // The health check may switch to another node by itself.
  bool auto_switch = false;
};

}  // namespace quelt
