#pragma once
// The two control API requests of the proxy-group state: the proxies
// document (GET /proxies) and one group's member choice (PUT
// /proxies/{group}). Both go to 127.0.0.1 through the shared control API
// client of their time limit (engine/clash_api_client.h). Callers take the
// port from our_engine_api_port (core/engine_entries.h) and send nothing
// when it is 0.
//
// Both block the calling thread for their request; run them as tasks of the
// core's runtime. `stop` aborts a request under way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string_view>

#include "foundation/core_error.h"
#include "platform/json.h"

namespace quelt {

class QueltCore;

// The proxies document: a 2xx answer whose body is JSON. Nothing for any
// other status, no answer within `timeout`, or a body that is not JSON; no
// retry, no log line.
[[nodiscard]] std::optional<json::Value> fetch_clash_proxies(std::uint16_t api_port,
                                                             std::chrono::milliseconds timeout,
                                                             std::stop_token stop = {});

// PUT /proxies/{group} with {"name": member}, the group percent-encoded as
// one path segment (a "/" in it does not split the path). Errors:
// engine_api_request_failed (no answer: refused, timed out, aborted),
// net_http_status with the status as its one parameter (any answer outside
// 200-299, logged at WARN with the body).
[[nodiscard]] std::expected<void, CoreError> put_group_selection(std::uint16_t api_port,
                                                                 std::string_view group,
                                                                 std::string_view member,
                                                                 std::chrono::milliseconds timeout,
                                                                 std::stop_token stop = {});

// The two requests run to completion on the core's runtime, for threads
// outside it. The PUT takes the selection request limit of the core's
// options; a shutdown of the runtime counts as no answer.
[[nodiscard]] std::optional<json::Value> fetch_clash_proxies_blocking(
    QueltCore& core, std::uint16_t api_port, std::chrono::milliseconds timeout);
[[nodiscard]] std::expected<void, CoreError> put_group_selection_blocking(QueltCore& core,
                                                                          std::uint16_t api_port,
                                                                          std::string_view group,
                                                                          std::string_view member);

}  // namespace quelt
