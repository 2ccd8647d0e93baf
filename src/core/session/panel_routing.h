#pragma once
// Panel request routing: every panel call of the core (login, user info,
// subscription) goes through run_with_resilience. It picks the panel API
// endpoint, sends the request directly or through the local pre-proxy hop
// as the pre-proxy's mode says, falls back between the two on transport
// failures, feeds the pre-proxy's failure accounting, and moves on along the
// operator's endpoint list when an endpoint looks unreachable or CDN-blocked
// (at most five endpoints, at most two requests each).
//
// The operation is the caller's: it gets a client built for one request and
// returns its value or a CoreError; it is called once per request, so it
// must not consume what it captures. The routing knows nothing of the panel
// protocol beyond the error codes.
//
// Synchronous: runs on the caller's thread (never a worker of the core's
// runtime). The api_endpoints cell is held only for short bookkeeping,
// never during a request or a pre-proxy call.

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "foundation/core_error.h"
#include "panel/panel_client.h"
#include "panel/panel_records.h"

namespace quelt {

class QueltCore;

// One panel request on a client built for it.
template <class T>
using PanelOperation = std::function<std::expected<T, CoreError>(const panel::PanelClient&)>;

// The routing over an operation that keeps its value itself.
[[nodiscard]] std::expected<void, CoreError> run_panel_routing(
    QueltCore& core, std::string_view panel_url, std::string_view panel_type,
    const PanelOperation<void>& operation);

// The operation's value, or the error of the attempt that decided: a
// business error at once; a transport or CDN failure after the endpoints
// ran out (the last one). `panel_type` goes to build_panel_client as given.
template <class T>
[[nodiscard]] std::expected<T, CoreError> run_with_resilience(QueltCore& core,
                                                              std::string_view panel_url,
                                                              std::string_view panel_type,
                                                              const PanelOperation<T>& operation) {
  std::optional<T> value;
  auto routed = run_panel_routing(
      core, panel_url, panel_type,
      [&](const panel::PanelClient& client) -> std::expected<void, CoreError> {
        auto result = operation(client);
        if (!result) return std::unexpected(std::move(result.error()));
        value = std::move(*result);
        return {};
      });
  if (!routed) return std::unexpected(std::move(routed.error()));
  return std::move(*value);
}

// The routing for the session's panel address and kind (display form),
// after a DEBUG line naming both (the address redacted).
void log_session_routing(const panel::Session& session);
template <class T>
[[nodiscard]] std::expected<T, CoreError> run_with_resilience_session(
    QueltCore& core, const panel::Session& session, const PanelOperation<T>& operation) {
  log_session_routing(session);
  return run_with_resilience<T>(core, session.panel_url, panel::to_string(session.panel_type),
                                operation);
}

// The client of the direct path: through no proxy for an internal panel,
// else through the pre-proxy URL the mode gives (none while the pre-proxy
// is off). Restarts the pre-proxy engine first when it asks for it.
[[nodiscard]] std::expected<panel::PanelClient, CoreError> make_client(QueltCore& core,
                                                                      std::string_view panel_url,
                                                                      std::string_view panel_type);

// "net_redirect_loop", or "net_http_status" whose first parameter reads as
// a 16-bit unsigned decimal from 300 to 399 (an optional "+", then ASCII
// digits only, leading zeros allowed).
[[nodiscard]] bool is_redirect_error(const CoreError& error);

}  // namespace quelt
