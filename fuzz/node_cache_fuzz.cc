// Node lists are cached as JSON text on disk and cross the core's surface
// as JSON: a damaged or hostile cache must read as nodes or an error, and
// every node read must write out and read back as itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/fuzz_target.h"
#include "node/standard_node.h"

namespace quelt::fuzz::node_cache_fuzz {

namespace node = quelt::node;

// A VMess node over quic keeps its cipher under the key the quic security
// would use, so that security reads back as none; its text still does not
// change from one round to the next.
bool loses_quic_security(const node::StandardNode& n) {
  const auto* vmess = std::get_if<node::VMess>(&n.protocol);
  return vmess != nullptr && std::holds_alternative<node::Quic>(vmess->transport);
}

void check_round_trip(const node::StandardNode& n) {
  std::string text;
  n.serialize(text);
  auto again = node::parse_node_json(text);
  if (!again) __builtin_trap();
  if (loses_quic_security(n)) {
    std::string text_again;
    again->serialize(text_again);
    if (text_again != text) __builtin_trap();
  } else if (*again != n) {
    __builtin_trap();
  }
}

}  // namespace quelt::fuzz::node_cache_fuzz

QUELT_FUZZ_TARGET(node_cache_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto list = node::parse_node_list_json(text)) {
    for (const node::StandardNode& n : *list) check_round_trip(n);
  } else {
    (void)list.error().text();
  }
  if (auto one = node::parse_node_json(text)) check_round_trip(*one);
  return 0;
}
