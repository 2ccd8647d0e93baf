#pragma once
// The node fault notice: the health check's report that the main group's
// node in use is down, with up to three working alternatives, shared between
// the processes of the program through an encrypted file of the data root
// and mirrored in the core's node_fault_notice cell (core/health/node_fault.h
// reads and writes both). Field order is the JSON key order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelt {

struct NodeFaultAlt {
  // The exact node name.
  std::string name{};
  std::uint32_t delay_ms = 0;
  // The name for display, without flag emoji.
  std::string display{};
  // The rate-multiplier label, when labels are shown and the rate is known.
  std::optional<std::string> rate_text{};

  bool operator==(const NodeFaultAlt&) const = default;
};

struct NodeFaultNotice {
  // The failed node, exactly as the main group names it.
  std::string node{};
  std::string display{};
  std::optional<std::string> rate_text{};
  // Unix milliseconds when the fault on this node was first recorded.
  std::uint64_t since_ms = 0;
  // Best first; at most three.
  std::vector<NodeFaultAlt> alternatives{};
  // A front end has shown it.
  bool acked = false;

  bool operator==(const NodeFaultNotice&) const = default;
};

}  // namespace quelt
