// Stores of the subscription sources read back from disk: the user
// subscription store (after decryption) and the node rate table file. Any
// text must give a record or an error, never a crash or a hang; a store
// that reads must write back to the same record.
//
// Input: the first byte picks the reader; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/sources/node_rates.h"
#include "core/sources/user_subscription.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(core_sources_stores_fuzz) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 2) {
    case 0: {
      auto store = quelt::parse_user_sub_store(text);
      if (store && quelt::parse_user_sub_store(quelt::user_sub_store_json(*store)) != store) {
        std::abort();
      }
      break;
    }
    case 1:
      (void)quelt::parse_node_rate_file(text);
      break;
  }
  return 0;
}
