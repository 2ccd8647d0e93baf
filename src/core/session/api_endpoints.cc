/*
 * Keeps an ApiEndpointState's failure marks and its current endpoint with plain map and vector
 * operations; neither function reads a clock.
 */
#include "core/session/api_endpoints.h"

#include <algorithm>

namespace quelt {

void mark_endpoint_failure(ApiEndpointState& state, std::string_view url, std::uint64_t reading) {
  state.failures.insert_or_assign(std::string(url), reading);
}

std::optional<std::string> rotate_api_endpoint(ApiEndpointState& state,
                                               std::string_view failed_url) {
  const auto& list = state.endpoints;
  if (list.size() < 2) return std::nullopt;
  const auto failed = std::find(list.begin(), list.end(), failed_url);
  // Wrapping example: with the list {a, b, c}, a failed c gives a, an unlisted x gives a, and a
  // failed a gives b.
  const auto next = failed == list.end() || failed + 1 == list.end() ? list.begin() : failed + 1;
  if (*next == failed_url) return std::nullopt;
  state.current = *next;
  return *next;
}

}  // namespace quelt
