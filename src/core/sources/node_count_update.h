#pragma once
// One user subscription entry's node count, as the merge computes it and
// the user subscription store records it.

#include <cstdint>
#include <string>

namespace quelt {

struct NodeCountUpdate {
  std::string id{};  // the store entry's id
  std::uint32_t count = 0;

  bool operator==(const NodeCountUpdate&) const = default;
};

}  // namespace quelt
