// Texts of node health that come from outside: the fault notice and the
// select marker (written by other processes, possibly damaged), the
// engine's /proxies document the fallback ranks its candidates from, and
// node names shown without their flags. Any text must give a value or an
// error, never a crash or a hang; what reads must write back to the same
// record.
//
// Input: the first byte picks the reader; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/health/health_options.h"
#include "core/health/health_probe.h"
#include "core/health/node_fault.h"
#include "core/health/node_health_check.h"
#include "fuzz/fuzz_target.h"
#include "platform/json.h"

QUELT_FUZZ_TARGET(core_health_files_fuzz) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto notice = quelt::parse_node_fault_notice(text);
      if (notice &&
          quelt::parse_node_fault_notice(quelt::node_fault_notice_json(*notice)) != notice) {
        std::abort();
      }
      break;
    }
    case 1: {
      auto marker = quelt::parse_select_marker(text);
      if (marker && quelt::parse_select_marker(quelt::select_marker_json(*marker)) != marker) {
        std::abort();
      }
      break;
    }
    case 2: {
      auto document = quelt::json::parse(text);
      if (!document) break;
      std::vector<std::string> members;
      if (document->is_object() && document->contains("proxies") &&
          (*document)["proxies"].is_object()) {
        for (const auto& [name, entry] : (*document)["proxies"].items()) members.push_back(name);
      }
      const quelt::HealthCheckOptions options{.candidate_cap = 8};
      const quelt::RankedCandidates ranked =
          quelt::rank_candidates(*document, members, "", options);
      if (ranked.names.size() > 8 || ranked.names.size() > ranked.total) std::abort();
      break;
    }
    case 3:
      if (quelt::strip_flag_emoji(std::string(text)).size() > text.size()) std::abort();
      break;
  }
  return 0;
}
