/*
 * Checks the ranking of delay records and the choice of the fastest one. Measured rows sort by
 * delay, with ties kept in row order, and timed-out rows follow in row order. Names pad to a
 * column counted in characters, not bytes.
 */
#include "cli/commands/delay_ranking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::cli {
namespace {

TEST(DelayRanking, MeasuredByDelayThenTimedOutInRowOrder) {
  const std::vector<NodeDelayRecord> records = {
      {"A", 80}, {"B", 120}, {"D", std::nullopt}, {"C", 80}, {"E", std::nullopt}};
  // A and C tie at 80ms, and the earlier row wins, so the index is 0.
  EXPECT_EQ(fastest_delay_record(records), 0u);
  // B (120ms) ranks between the tied 80ms rows and the timeouts, while D stays before E as in the
  // input.
  EXPECT_EQ(delay_ranking_text(records),
            "\n  排名:\n"
            "   1. A                                 80ms\n"
            "   2. C                                 80ms\n"
            "   3. B                                120ms\n"
            "   4. D                               超时\n"
            "   5. E                               超时\n");
}

TEST(DelayRanking, NamesPadByCharactersAndLongOnesPushTheColumn) {
  // The 5-character name pads with 25 spaces and then one separating space. The 32-character name
  // is not cut, and it pushes its own delay right.
  const std::vector<NodeDelayRecord> records = {{"香港 01", 123456}, {std::string(32, 'x'), 5}};
  EXPECT_EQ(delay_ranking_text(records),
            "\n  排名:\n"
            "   1. " +
                std::string(32, 'x') +
                "     5ms\n"
                "   2. 香港 01" +
                std::string(25 + 1, ' ') + "123456ms\n");
}

TEST(DelayRanking, AllTimedOutHasNoFastest) {
  const std::vector<NodeDelayRecord> records = {{"A", std::nullopt}};
  EXPECT_FALSE(fastest_delay_record(records).has_value());
  // An empty list also yields no fastest record, the same as a list with only timeouts.
  EXPECT_FALSE(fastest_delay_record({}).has_value());
  // A timed-out row still gets a rank and the timeout marker in place of a delay.
  EXPECT_EQ(delay_ranking_text(records), "\n  排名:\n   1. A                               超时\n");
}

}  // namespace
}  // namespace quelt::cli
