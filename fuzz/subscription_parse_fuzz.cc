// Subscription documents come from providers over the network: any text
// must give nodes or an error, never a crash, a hang or undefined
// behaviour, whatever format it is detected as.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "subscription/subscription_parser.h"

QUELT_FUZZ_TARGET(subscription_parse_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nodes = quelt::subscription::SubscriptionParser::parse(text);
  if (nodes) {
    // Every node must be writable as node JSON.
    std::string out;
    for (const auto& node : *nodes) node.serialize(out);
  } else {
    (void)nodes.error().text();
  }
  return 0;
}
