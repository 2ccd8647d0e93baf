/*
 * Checks read_node_delays, which parses a JSON array of [name, delay] pairs, and node_delays_text,
 * which writes such pairs back. Any flaw in the text makes the whole read come back empty rather
 * than partial.
 */
#include "cli/commands/node_delays.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::cli {
namespace {

TEST(ReadNodeDelays, ReadsPairsInOrder) {
  const std::vector<NodeDelayRecord> expected = {
      {"a", 120}, {"b", std::nullopt}, {"a", 4294967295u}};
  // Duplicate names stay as separate records in input order, and null reads as no delay. Trailing
  // whitespace is accepted. 4294967295, the largest 32-bit unsigned value, is still in range.
  EXPECT_EQ(read_node_delays(R"([["a",120],["b",null],["a",4294967295]] )"), expected);
  EXPECT_TRUE(read_node_delays("[]").empty());
}

TEST(ReadNodeDelays, ADamagedListReadsAsEmpty) {
  // Each row breaks one rule: absent or empty text, trailing text, an object instead of an array,
  // pairs of the wrong length, a negative, fractional, too large or quoted delay, or a non-string
  // name.
  const std::optional<std::string> rows[] = {
      std::nullopt,
      "",
      R"([["a",120]] x)",
      R"({"a":120})",
      R"([["a",120],["b"]])",
      R"([["a",120,1]])",
      R"([["a",-1]])",
      R"([["a",1.5]])",
      R"([["a",4294967296]])",
      R"([[1,2]])",
      R"([["a","120"]])",
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value_or("<absent>"));
    EXPECT_TRUE(read_node_delays(row).empty());
  }
}

TEST(NodeDelaysText, WritesPairsInOrderAndReadsBack) {
  const std::vector<NodeDelayRecord> records = {
      {"A", 80}, {"B", 120}, {"C", 80}, {"D", std::nullopt}, {"引\"号", 1}};
  const std::string text = node_delays_text(records);
  EXPECT_EQ(text, R"([["A",80],["B",120],["C",80],["D",null],["引\"号",1]])");
  EXPECT_EQ(read_node_delays(text), records);
  EXPECT_EQ(node_delays_text({}), "[]");
}

}  // namespace
}  // namespace quelt::cli
