// The remote rule files of the data root, read back from disk where any
// process (or damage) may have left anything: the user's rule store, the
// rule body cache and the breaker record. Any text must give a value or
// nothing, never a crash or a hang; what reads must write back to the same
// value.
//
// Input: the first byte picks the reader; the rest is the plain text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/groups/remote_rule_cache.h"
#include "core/groups/remote_rule_store.h"
#include "core/groups/remote_rules_breaker_file.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(core_remote_rule_files_fuzz) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto store = quelt::parse_remote_rule_store(text);
          store && quelt::parse_remote_rule_store(quelt::remote_rule_store_json(*store)) != store) {
        std::abort();
      }
      break;
    case 1:
      if (auto cache = quelt::parse_remote_rule_cache(text);
          cache && quelt::parse_remote_rule_cache(quelt::remote_rule_cache_json(*cache)) != cache) {
        std::abort();
      }
      break;
    case 2:
      (void)quelt::parse_persisted_disabled_reason(text);
      break;
  }
  return 0;
}
