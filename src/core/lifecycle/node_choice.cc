#include "core/lifecycle/node_choice.h"

#include <utility>

#include "node/node_helpers.h"

namespace quelt {

std::optional<std::string> pick_connectable_node(const std::vector<NodeChoiceEntry>& entries,
                                                 const std::optional<std::string>& preferred) {
  std::vector<DelayCandidate> candidates;
  for (const NodeChoiceEntry& entry : entries) {
    if (node::is_info_node_endpoint(entry.server, entry.port)) continue;
    DelayCandidate candidate{.name = entry.name};
    if (entry.delay_ms && *entry.delay_ms > 0) candidate.delay_ms = entry.delay_ms;
    candidates.push_back(std::move(candidate));
  }
  return choose_node_by_delay(candidates, preferred);
}

std::optional<std::string> choose_node_by_delay(const std::vector<DelayCandidate>& candidates,
                                                const std::optional<std::string>& preferred) {
  if (candidates.empty()) return std::nullopt;
  if (preferred && !preferred->empty()) {
    for (const DelayCandidate& candidate : candidates) {
      if (candidate.name == *preferred) return std::nullopt;
    }
  }
  const DelayCandidate* fastest = nullptr;
  for (const DelayCandidate& candidate : candidates) {
    if (!candidate.delay_ms) continue;
    if (fastest == nullptr || *candidate.delay_ms < *fastest->delay_ms) fastest = &candidate;
  }
  return fastest != nullptr ? fastest->name : candidates.front().name;
}

}  // namespace quelt
