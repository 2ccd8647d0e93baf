#pragma once
// What the user reads for a request that got no answer: the error table's
// net_* message for the transport's failure kind, with the host it went to
// ("无法连接服务器 (panel.example:8443)"). The HTTP client's own English
// sentence stays in the log. The one mapping from transport failures to
// screen text.

#include <string>
#include <string_view>

#include "foundation/transport_failure.h"

namespace quelt::cli {

// The net_* code of the error table for `kind`.
[[nodiscard]] std::string_view transport_failure_code(http::HttpError::Kind kind);

// The code's message, then " (host)" when the host is known; printable.
[[nodiscard]] std::string transport_failure_text(const TransportFailure& failure);

}  // namespace quelt::cli
