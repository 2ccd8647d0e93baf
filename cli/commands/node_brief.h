#pragma once
// The briefs the automatic node choice (pick_connectable_node) works on,
// read from cached nodes (StandardNode JSON objects). A node that lacks a
// field, or holds one of the wrong type, still gets a brief. Pure.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine_entries.h"
#include "platform/json.h"

namespace quelt::cli {

// One delay measured by the automatic choice, in test order.
struct MeasuredDelay {
  std::string name;
  std::uint32_t delay_ms = 0;
};

// One entry per node, in order: node_display_name; "server" when it is a
// text, else empty; "port" when it is a non-negative integer, cut to its low
// 16 bits, else 0; and the delay of the first measured record whose name
// equals the display name byte for byte (none without such a record, or
// without measurements at all).
[[nodiscard]] std::vector<NodeChoiceEntry> node_brief_fields(
    std::span<const json::Value> nodes, std::optional<std::span<const MeasuredDelay>> delays);

}  // namespace quelt::cli
