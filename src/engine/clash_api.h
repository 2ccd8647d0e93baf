#pragma once
// The program's client of the engine's Clash-compatible control API on
// 127.0.0.1: liveness, proxy lookup, delay tests, routing mode, group member
// choice and connection reset. Every request goes through
// clash_api_client() (no proxy, the port's secret attached); log tag
// "[clash-api]".
//
// Failures: the probes and queries never fail (false or nothing). The two
// changing operations return EngineError: NotRunning when the engine did not
// answer (refused or failed connect, timeout), CommError with a text for
// anything else. Only the mode switch is retried, once, on a passing error
// status.
//
// All operations block the calling thread for their requests (run them as
// tasks of the core's runtime); `stop` aborts a request under way. The
// *_blocking wrappers are for threads outside the runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_error.h"
#include "engine/engine_type.h"
#include "platform/runtime.h"

namespace quelt::engine {

// Whether our engine answers on the port: GET /version with the port's
// secret answered 200..299, and the same request without it refused with
// 401, each within `timeout_ms` (at least 100 ms). A listener that answers
// without the secret is never ours (another program, such as another
// engine run without a secret); one whose secret this process does not know
// cannot be spoken to. Port 0, or no secret known for it: false without a
// request.
[[nodiscard]] bool clash_api_alive(std::uint16_t api_port, std::uint64_t timeout_ms,
                                   std::stop_token stop = {});

// Whether one of `names` is a key of GET /proxies' "proxies" object (exact
// match): true at the first hit, false when none is; nothing without a
// usable answer, for port 0 or for an empty list (no request then).
[[nodiscard]] std::optional<bool> clash_list_proxies(std::uint16_t api_port,
                                                     const std::vector<std::string>& names,
                                                     std::uint64_t timeout_ms,
                                                     std::stop_token stop = {});

// The engine's delay measurement of one node in milliseconds. The engine is
// given at most 30000 ms (a larger request is capped and warned about once
// per process); the HTTP request one second more. Nothing on any failure.
[[nodiscard]] std::optional<std::uint32_t> clash_delay(std::uint16_t api_port,
                                                       std::string_view node_name,
                                                       std::string_view test_url,
                                                       std::uint32_t timeout_ms,
                                                       std::stop_token stop = {});

// The engine's routing mode ("rule", "global", "direct"); nothing on failure.
[[nodiscard]] std::optional<std::string> clash_get_mode(std::uint16_t api_port,
                                                        std::stop_token stop = {});

// PATCH /configs {"mode": mode}, then the mode read back. Succeeds when the
// engine reports the mode (ASCII case ignored) or the read-back fails;
// CommError when it reports another mode or refuses the request.
[[nodiscard]] std::expected<void, EngineError> clash_set_mode(std::uint16_t api_port,
                                                              std::string_view mode,
                                                              EngineType engine,
                                                              std::stop_token stop = {});

// PUT /proxies/{group} {"name": node}; on success every open connection is
// closed (DELETE /connections) so traffic leaves the previous member at
// once. The group is percent-encoded as one path segment.
[[nodiscard]] std::expected<void, EngineError> clash_select_node(std::uint16_t api_port,
                                                                 std::string_view group,
                                                                 std::string_view node_name,
                                                                 EngineType engine,
                                                                 std::stop_token stop = {});

// DELETE /connections; failures are only logged (old connections then end
// by the engine's own timeouts).
void close_all_connections(std::uint16_t api_port, std::stop_token stop = {});

// Block the calling thread on `runtime` until the operation ends. Never call
// them from a task of that runtime. Port 0 in get_mode_blocking means
// api_port_hint(); none, without a request, while that is 0 too.
void close_all_connections_blocking(runtime::Runtime& runtime, std::uint16_t api_port);
[[nodiscard]] std::optional<std::string> get_mode_blocking(runtime::Runtime& runtime,
                                                           std::uint16_t api_port);

}  // namespace quelt::engine
