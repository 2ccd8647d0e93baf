/*
 * Checks the API endpoint helpers. rotate_api_endpoint moves to the entry after the failed one,
 * wrapping to the start, or to the first entry when the failed text is not listed. It gives
 * nothing, leaving current alone, when there is no other endpoint to go to. mark_endpoint_failure
 * keeps one mark per endpoint. EndpointClock counts whole milliseconds from its first reading.
 */
#include "core/session/api_endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quelt {
namespace {

TEST(RotateApiEndpoint, WalksTheListInOrder) {
  struct Row {
    std::vector<std::string> endpoints;
    std::string failed;
    std::optional<std::string> next;
  };
  // Rows: B to C, C wraps to A, and an unlisted X or "A/" gives the first entry; a single-entry
  // list, an empty list, or a next entry that equals the failed text gives nothing.
  const Row rows[] = {
      {{"A", "B", "C"}, "B", "C"},
      {{"A", "B", "C"}, "C", "A"},
      {{"A", "B", "C"}, "X", "A"},
      {{"A", "B"}, "A/", "A"},  // another text, not listed
      {{"A"}, "A", std::nullopt},
      {{}, "A", std::nullopt},
      {{"A", "A", "B"}, "A", std::nullopt},  // the next entry is the failed one again
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failed + " in " + std::to_string(row.endpoints.size()) + " endpoints");
    ApiEndpointState state{.endpoints = row.endpoints, .current = "kept"};
    EXPECT_EQ(rotate_api_endpoint(state, row.failed), row.next);
    // current changes only when rotation finds a next endpoint; otherwise it keeps its value.
    EXPECT_EQ(state.current, row.next.value_or("kept"));
  }
}

TEST(MarkEndpointFailure, TheLaterMarkStays) {
  ApiEndpointState state;
  mark_endpoint_failure(state, "A", 5);
  // A's second mark replaces the first, so A ends at 9 while B keeps its own 7.
  mark_endpoint_failure(state, "A", 9);
  mark_endpoint_failure(state, "B", 7);
  EXPECT_EQ(state.failures, (std::map<std::string, std::uint64_t>{{"A", 9}, {"B", 7}}));
}

TEST(EndpointClock, CountsWholeMillisecondsFromTheFirstReading) {
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  EndpointClock clock([&now] { return now; });
  // The first reading sets the base, so it reads 0.
  EXPECT_EQ(clock.now_ms(), 0u);
  now += std::chrono::microseconds(1999);
  // 1999 µs is cut down to 1 ms, not rounded up to 2.
  EXPECT_EQ(clock.now_ms(), 1u);
  now += std::chrono::seconds(600);
  // 1 ms plus 600 s gives 600001.
  EXPECT_EQ(clock.now_ms(), 600001u);
  now -= std::chrono::hours(1);  // a clock earlier than the base
  // A time before the base gives 0, not a wrapped-around huge value.
  EXPECT_EQ(clock.now_ms(), 0u);
}

}  // namespace
}  // namespace quelt
