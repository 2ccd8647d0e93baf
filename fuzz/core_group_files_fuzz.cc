// Texts of the proxy-group state that come from outside: the saved group
// selections and the group cache file (both may be damaged or written by
// another build), and the engine's /proxies document. Any text must give a
// value or an error, never a crash or a hang; what reads must write back to
// the same records.
//
// Input: the first byte picks the reader; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/groups/group_data_cache.h"
#include "core/groups/group_selection_store.h"
#include "core/groups/proxy_group_names.h"
#include "core/groups/proxy_group_snapshot.h"
#include "fuzz/fuzz_target.h"
#include "platform/json.h"

QUELT_FUZZ_TARGET(core_group_files_fuzz) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto selections = quelt::parse_group_selections(text);
      if (!selections) break;
      quelt::json::Value object = quelt::json::Value::object();
      for (const auto& [group, member] : *selections) object[group] = member;
      if (quelt::parse_group_selections(quelt::json::dump(object)) != selections) std::abort();
      break;
    }
    case 1: {
      auto groups = quelt::parse_proxy_groups(text);
      if (groups && quelt::parse_proxy_groups(quelt::proxy_groups_to_json(*groups)) != groups) {
        std::abort();
      }
      break;
    }
    case 2: {
      auto document = quelt::json::parse(text);
      if (!document) break;
      const quelt::ProxyGroupSnapshot snapshot = quelt::build_live_snapshot(*document);
      for (const quelt::ProxyGroupUi& group : snapshot.groups) {
        if (group.is_main != (snapshot.main_group == group.name)) std::abort();
      }
      break;
    }
    case 3:
      (void)quelt::group_label_key(text, false);
      (void)quelt::leading_group_emoji(text);
      (void)quelt::is_hidden_group_name(text);
      break;
  }
  return 0;
}
