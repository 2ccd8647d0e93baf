/*
 * Table-driven checks that the two seeding helpers write a cached value into a core's cell only
 * when that cell is absent or blank and the offered value is not blank, and that each returns
 * whether it wrote. Every row sets the cell through its lock, calls the helper, then reads the
 * cell back through the lock. All rows run in turn on one core, so each row sets the cell itself
 * rather than relying on what the row before it left.
 */
#include "core/cached_nodes_seed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/core_fixture.h"
#include "foundation/named_lock.h"

namespace quelt {
namespace {

TEST(SeedLastNodesJson, FillsOnlyAnEmptyCellWithANonBlankList) {
  struct Row {
    std::optional<std::string> held;
    std::string cached;
    bool seeded;
    std::optional<std::string> after;
  };
  // Absent and whitespace-only cells take the cached list. A list already fetched is kept. Blank
  // cached text (a space and a newline) seeds nothing and leaves the cell absent.
  const Row rows[] = {
      {std::nullopt, R"([{"name":"A"}])", true, R"([{"name":"A"}])"},
      {" ", R"([{"name":"A"}])", true, R"([{"name":"A"}])"},
      {R"([{"name":"fetched"}])", R"([{"name":"A"}])", false, R"([{"name":"fetched"}])"},
      {std::nullopt, " \n", false, std::nullopt},
  };
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  ASSERT_TRUE(core);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.held.value_or("(none)") + " <- " + row.cached);
    *lock_recover(core->last_nodes_json, "last_nodes_json") = row.held;
    EXPECT_EQ(seed_last_nodes_json(*core, row.cached), row.seeded);
    EXPECT_EQ(*lock_recover(core->last_nodes_json, "last_nodes_json"), row.after);
  }
}

TEST(SeedEngineBinary, FillsOnlyASessionWithoutBinary) {
  struct Row {
    std::optional<std::string> held;
    std::string stored;
    bool seeded;
    std::optional<std::string> after;
  };
  // Same shape as the node list: an empty stored path is not seeded, and a path the session
  // already holds wins over the stored one.
  const Row rows[] = {
      {std::nullopt, "/opt/mihomo", true, "/opt/mihomo"},
      {" ", "/opt/mihomo", true, "/opt/mihomo"},
      {"/started/mihomo", "/opt/mihomo", false, "/started/mihomo"},
      {std::nullopt, "", false, std::nullopt},
  };
  core_testing::TestCoreEnv env;
  CoreHandle core = env.create();
  ASSERT_TRUE(core);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.held.value_or("(none)") + " <- " + row.stored);
    lock_recover(core->session, "session")->binary_path = row.held;
    EXPECT_EQ(seed_engine_binary(*core, row.stored), row.seeded);
    EXPECT_EQ(lock_recover(core->session, "session")->binary_path, row.after);
  }
}

}  // namespace
}  // namespace quelt
