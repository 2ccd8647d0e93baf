#pragma once
// The delay records of the settings store (`node_delays`): a JSON array of
// [node name, delay in ms or null] pairs in the order the delay test wrote
// them; the delay test writes them, the node list reads them. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::cli {

struct NodeDelayRecord {
  std::string name;
  // None: the node was tested and did not answer.
  std::optional<std::uint32_t> delay_ms{};
  bool operator==(const NodeDelayRecord&) const = default;
};

// The records in order; empty when the text is absent or is not exactly
// such an array (an element of another shape, a delay that is not an
// unsigned 32-bit integer, anything but white space after the array): a
// damaged record list only hides the delays.
[[nodiscard]] std::vector<NodeDelayRecord> read_node_delays(
    const std::optional<std::string>& node_delays);

// The store's text of `records`, in order: "[]" for none.
[[nodiscard]] std::string node_delays_text(const std::vector<NodeDelayRecord>& records);

}  // namespace quelt::cli
