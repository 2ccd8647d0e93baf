/*
 * Tables the rules of pick_connectable_node. An entry is dropped if its port is 0 or its server is
 * blank, loopback or unspecified. Among the rest, the smallest positive delay wins; a tie goes to
 * the earlier entry, and if none has a positive delay the first entry wins. If the preferred name
 * is itself a connectable entry, nothing is chosen.
 */
#include "core/lifecycle/node_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quelt {
namespace {

// Delay defaults to none, which never beats a positive delay.
NodeChoiceEntry entry(std::string name, std::string server, std::uint16_t port,
                      std::optional<std::int32_t> delay_ms = std::nullopt) {
  return {.name = std::move(name), .server = std::move(server), .port = port, .delay_ms = delay_ms};
}

TEST(PickConnectableNode, ChoosesAmongConnectableEntries) {
  struct Row {
    std::string name;
    std::vector<NodeChoiceEntry> entries;
    std::optional<std::string> preferred;
    std::optional<std::string> expected;
  };
  // Server checks ignore case and surrounding spaces, as LOCALHOST and " ::1 " show. A preferred
  // entry that was dropped does not block the choice, so c wins on 60 over b's 80. An empty
  // preferred string is no preference, so the empty-named entry wins on its delay of 50 and the
  // result is an empty name.
  const std::vector<Row> rows = {
      {"no entries", {}, std::nullopt, std::nullopt},
      {"only information endpoints",
       {entry("a", "1.2.3.4", 0, 10), entry("b", "127.0.0.1", 443, 10),
        entry("c", "LOCALHOST", 443), entry("d", " ::1 ", 443), entry("e", "  ", 443),
        entry("f", "0.0.0.0", 443), entry("g", "::", 443)},
       std::nullopt,
       std::nullopt},
      {"fastest, earlier on a tie",
       {entry("a", "a.example", 443), entry("b", "b.example", 443, 120),
        entry("c", "c.example", 443, 120)},
       std::nullopt,
       "b"},
      {"no positive delay gives the first",
       {entry("a", "a.example", 443), entry("b", "b.example", 443, 0),
        entry("c", "c.example", 443, -1)},
       std::nullopt,
       "a"},
      {"port 0 dropped despite the best delay",
       {entry("a", "a.example", 0, 5), entry("b", "b.example", 443, 80)},
       std::nullopt,
       "b"},
      {"preferred connectable entry: nothing else chosen",
       {entry("a", "a.example", 443, 50), entry("b", "b.example", 443, 80)},
       "b",
       std::nullopt},
      {"preferred only among dropped entries",
       {entry("a", "127.0.0.1", 443, 5), entry("b", "b.example", 443, 80),
        entry("c", "c.example", 443, 60)},
       "a",
       "c"},
      {"empty preferred name is no preference",
       {entry("", "a.example", 443, 50), entry("b", "b.example", 443, 80)},
       "",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pick_connectable_node(row.entries, row.preferred), row.expected);
  }
}

}  // namespace
}  // namespace quelt
