/*
 * Pins how node_brief_fields turns parsed node values into name, server and port entries and
 * attaches measured delays, and how pick_connectable_node chooses among those entries. Each test
 * parses JSON text, builds the entries and compares their fields. The last test feeds the entries
 * straight into the pick, so the two functions are checked together as the automatic choice uses
 * them.
 */
#include "cli/commands/node_brief.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt::cli {
namespace {

TEST(NodeBriefFields, ReadsEachNodeWhateverItHolds) {
  struct Row {
    std::string node;
    NodeChoiceEntry brief;
  };
  // Odd input never fails the read. A non-string name becomes "unknown", and a non-string server
  // becomes empty. A negative or fractional port reads as 0. Above 65535 the expected ports are 0
  // for 65536 and 1 for 65537. A value that is not an object gives the same defaults.
  const Row rows[] = {
      {R"({"name":"a","server":"h.example","port":443})",
       {.name = "a", .server = "h.example", .port = 443}},
      {R"({"name":7,"server":["h"],"port":-1})", {.name = "unknown", .server = "", .port = 0}},
      {R"({"port":65536})", {.name = "unknown", .server = "", .port = 0}},
      {R"({"port":65537})", {.name = "unknown", .server = "", .port = 1}},
      {R"({"port":443.0})", {.name = "unknown", .server = "", .port = 0}},
      {R"("not an object")", {.name = "unknown", .server = "", .port = 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.node);
    // The dereference assumes every row's text parses. The delay list is absent, so no entry may
    // carry a delay.
    const std::vector<json::Value> nodes = {*json::parse(row.node)};
    const auto briefs = node_brief_fields(nodes, std::nullopt);
    ASSERT_EQ(briefs.size(), 1u);
    EXPECT_EQ(briefs[0].name, row.brief.name);
    EXPECT_EQ(briefs[0].server, row.brief.server);
    EXPECT_EQ(briefs[0].port, row.brief.port);
    EXPECT_EQ(briefs[0].delay_ms, std::nullopt);
  }
}

TEST(NodeBriefFields, TakesTheFirstDelayOfTheExactName) {
  const std::vector<json::Value> nodes = {*json::parse(R"({"name":"a"})"),
                                          *json::parse(R"({"name":"B"})"),
                                          *json::parse(R"({"name":"c"})"), *json::parse(R"({})")};
  // Matching is by exact, case-sensitive name, and the first record wins. "a" takes 120, not the
  // later 80. "B" takes 0 and ignores "b". "c" has no record. The nameless node, read as
  // "unknown", takes 9.
  const std::vector<MeasuredDelay> delays = {
      {"a", 120}, {"b", 5}, {"a", 80}, {"B", 0}, {"unknown", 9}};
  const auto briefs = node_brief_fields(nodes, delays);
  ASSERT_EQ(briefs.size(), 4u);
  EXPECT_EQ(briefs[0].delay_ms, 120);
  EXPECT_EQ(briefs[1].delay_ms, 0);
  EXPECT_EQ(briefs[2].delay_ms, std::nullopt);
  EXPECT_EQ(briefs[3].delay_ms, 9);
}

TEST(NodeBriefFields, FeedTheAutomaticPick) {
  // 120 ms, 80 ms, then 80 ms again later: the first 80 ms node wins; a
  // node measured at 0 ms and one on localhost (in capitals) do not count,
  // and a list of only such local nodes gives no pick at all.
  const std::vector<json::Value> nodes = {
      *json::parse(R"({"name":"a","server":"a.example","port":1})"),
      *json::parse(R"({"name":"b","server":"b.example","port":1})"),
      *json::parse(R"({"name":"c","server":"c.example","port":1})"),
      *json::parse(R"({"name":"d","server":"d.example","port":1})"),
      *json::parse(R"({"name":"e","server":"LOCALHOST","port":1})")};
  const std::vector<MeasuredDelay> delays = {{"a", 120}, {"b", 80}, {"c", 80}, {"d", 0}, {"e", 1}};
  EXPECT_EQ(pick_connectable_node(node_brief_fields(nodes, delays), std::nullopt), "b");
  // With no delays at all, the pick gives the first node in the list, "a".
  EXPECT_EQ(pick_connectable_node(node_brief_fields(nodes, std::nullopt), std::nullopt), "a");
  const std::vector<json::Value> only_local = {nodes[4]};
  // Node e's 1 ms would be the smallest positive delay, but its LOCALHOST server excludes it, so
  // nothing is left to pick.
  EXPECT_EQ(pick_connectable_node(node_brief_fields(only_local, delays), std::nullopt),
            std::nullopt);
}

}  // namespace
}  // namespace quelt::cli
