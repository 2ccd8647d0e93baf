#pragma once
// The node the connect command starts with: the first connectable node when
// no delays are known, else the fastest one. Pure functions of their
// arguments; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelt {

// One node offered to the choice, as the front end knows it.
struct NodeChoiceEntry {
  std::string name;    // the node's display name, which identifies it
  std::string server;  // address or host name
  std::uint16_t port = 0;
  // Milliseconds of the last delay test; none when untested or failed.
  std::optional<std::int32_t> delay_ms{};
};

struct DelayCandidate {
  std::string name;
  // Present only for a measured delay above 0.
  std::optional<std::int32_t> delay_ms{};
};

// Drops the entries whose endpoint only carries information (port 0, blank
// server, loopback or unspecified address; node::is_info_node_endpoint),
// keeps a delay only when it is above 0, and chooses among the rest with
// choose_node_by_delay. None when nothing is left.
[[nodiscard]] std::optional<std::string> pick_connectable_node(
    const std::vector<NodeChoiceEntry>& entries, const std::optional<std::string>& preferred);

// None for no candidates, and none when `preferred` is a non-empty name that
// a candidate has exactly (that node needs no other chosen). Otherwise the
// candidate with the smallest delay, the earlier one on a tie; without any
// delay, the first candidate.
[[nodiscard]] std::optional<std::string> choose_node_by_delay(
    const std::vector<DelayCandidate>& candidates, const std::optional<std::string>& preferred);

}  // namespace quelt
