// The pre-proxy's configuration comes from the operator's remote settings:
// any text must end in a configuration or a reader error, never a crash, and
// every node read must convert (or be refused) and serialise.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "resilience/pre_proxy_config.h"

namespace resilience = quelt::resilience;

QUELT_FUZZ_TARGET(resilience_pre_proxy_config_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = resilience::parse_pre_proxy_config(text);
  if (!config) {
    (void)config.error().text();
    return 0;
  }
  for (const resilience::PreProxyNode& node : config->nodes) {
    if (auto converted = resilience::to_standard_node(node)) {
      std::string out;
      converted->serialize(out);
    }
  }
  return 0;
}
