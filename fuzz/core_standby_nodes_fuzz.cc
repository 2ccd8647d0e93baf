// Node-list texts a test engine is asked for come from subscriptions: the
// names looked up on a live engine and the list a standby engine starts
// with must come out of any text without a crash or a hang, and within the
// lookup limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/standby/standby_node_choice.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(core_standby_nodes_fuzz) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (quelt::wanted_test_names(text).size() > quelt::kReuseCheckNameLimit) std::abort();
  const auto chosen = quelt::choose_standby_nodes(text, std::nullopt, std::nullopt);
  if (chosen.has_value() != quelt::holds_nodes(text)) std::abort();
  return 0;
}
