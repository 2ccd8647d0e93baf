// Texts of the panel session area that come from outside: a stored Session
// handed back by the front end, a node-list fetch result, the API URL list
// of the remote settings, a panel address, a panel's user-info answer
// merged into the account record. Any text must give a value or an error,
// never a crash or a hang; a Session that reads must write back to the
// same record.
//
// Input: the first byte picks the reader; the rest is the text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/session/fetch_result_nodes.h"
#include "core/session/panel_client_builder.h"
#include "core/session/panel_identity.h"
#include "core/session/panel_user_info.h"
#include "core/session/session.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(core_session_inputs_fuzz) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto session = quelt::parse_session(text);
      if (session && quelt::parse_session(quelt::session_to_json(*session)) != session) {
        std::abort();
      }
      break;
    }
    case 1: (void)quelt::nodes_json_from_fetch_result(text); break;
    case 2: {
      const std::string identity = quelt::compute_panel_identity("base", text);
      if (!identity.empty() && identity.size() != 16) std::abort();
      break;
    }
    case 3: (void)quelt::is_intranet_panel(text, quelt::PreProxyForced::No); break;
    case 4:
      (void)quelt::merge_cached_user_info(R"({"email":"a@b.c"})", R"({"token":"t"})", text);
      break;
  }
  return 0;
}
