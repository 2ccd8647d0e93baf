#pragma once
// The report of a node list that could not be read: a WARN log line and one
// telemetry event that describe the failure (kind, position, size, how many
// nodes the text seems to hold) without sending the text. The reader's
// message is logged without the value it quotes: node lists carry passwords
// and UUIDs.
//
// Thread-safe; no state.

#include <string_view>

#include "platform/json.h"

namespace quelt {

class TelemetryGuard;

// Longest error message the report carries.
inline constexpr std::size_t kNodeJsonErrorMessageMax = 500;

// Logs WARN "[node_json] 节点 JSON 反序列化失败: {message}" with the fields
// call_site, json_len, node_count_hint, starts_with_array, err.line,
// err.column and err.classify. When telemetry is set up, sends the event
// "node_json parse failed at {call_site} ({classify})" at level error in a
// scope of its own carrying the node_json.* tags and extras, so none of them
// stays on later events.
void parse_nodes_with_telemetry(TelemetryGuard& telemetry, std::string_view call_site,
                                std::string_view text, const json::JsonError& error);

}  // namespace quelt
