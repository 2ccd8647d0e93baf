/*
 * Drives cmd_nodes, which prints the cached node list from the store, against stores written by
 * the fixture, and once through the real program on a terminal. The fixture saves a config,
 * captures what the command prints, and then requires the store to load back unchanged, so listing
 * must never write the store. The tests cover delay display, the selected-node marker, numbering
 * width, nameless nodes and the messages for a missing or damaged list.
 */
#include "cli/commands/nodes_command.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/cli_config.h"
#include "menu_road.h"
#include "printed.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

class NodesCommandTest : public ::testing::Test {
 protected:
  Printed list(std::optional<std::string> nodes_json, std::optional<std::string> selected = {},
               std::optional<std::string> delays = {}, std::optional<std::string> session = {}) {
    CliConfig config;
    config.session_json = std::move(session);
    config.nodes_json = std::move(nodes_json);
    config.selected_node = std::move(selected);
    config.node_delays = std::move(delays);
    EXPECT_TRUE(config.save(dir_.path()));
    const Printed printed = printed_by([&] { cmd_nodes(dir_.path().string()); });
    EXPECT_EQ(CliConfig::load(dir_.path()), config);
    return printed;
  }

  testing::TempDir dir_;
};

TEST_F(NodesCommandTest, ShowsDelaysAndTheSelectedNodeInCachedOrder) {
  testing::LogCapture logs;
  // Only the first delay record of each name counts, even when it is null. A shows 120, not its
  // later 5, and B shows nothing despite a later 30. C has only null, so it shows just the
  // current-node marker.
  const Printed printed = list(R"([{"name":"A"},{"name":"B"},{"name":"C"}])", "C",
                               R"([["A",120],["B",null],["B",30],["C",null],["A",5]])");
  EXPECT_EQ(printed.out,
            "\n  节点列表 (3 个):\n\n"
            "   1. A [120ms]\n"
            "   2. B\n"
            "   3. C ← 当前\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_TRUE(logs.contains("INFO quelt_cli::commands: [节点] 查看节点列表"));
}

TEST_F(NodesCommandTest, NumbersPastNineFillTheField) {
  std::string nodes = "[";
  for (int i = 1; i <= 12; ++i)
    nodes += (i > 1 ? "," : "") + std::string(R"({"name":"n)") + std::to_string(i) + "\"}";
  nodes += "]";
  // Delay text that is not JSON is ignored rather than reported. Numbers are right-aligned so that
  // "   9." and "  10." take the same width.
  const Printed printed = list(nodes, std::nullopt, "not json");
  EXPECT_TRUE(printed.out.starts_with("\n  节点列表 (12 个):\n\n   1. n1\n")) << printed.out;
  EXPECT_NE(printed.out.find("\n   9. n9\n  10. n10\n  11. n11\n  12. n12\n"), std::string::npos);
}

TEST_F(NodesCommandTest, NamelessNodesShowAsUnknownAndAreMarkedByThatName) {
  // Both the object without a name and the bare number 7 read as "unknown", so a selection of
  // "unknown" marks each of them.
  const Printed printed = list(R"([{"server":"x"},7,{"name":"b"}])", "unknown");
  EXPECT_EQ(printed.out,
            "\n  节点列表 (3 个):\n\n"
            "   1. unknown ← 当前\n"
            "   2. unknown ← 当前\n"
            "   3. b\n");
}

TEST_F(NodesCommandTest, MissingOrDamagedListsAreReported) {
  struct Row {
    std::optional<std::string> nodes_json;
    std::optional<std::string> session;
    std::string out;
    std::string err;
  };
  // With no cached list, the hint depends on whether a session is stored. An empty string reaches
  // the JSON parser, and its message is shown. An empty array prints the header with a count of 0
  // and no error.
  const Row rows[] = {
      {std::nullopt, std::nullopt, "", "  ❌ 没有缓存的节点，请先登录\n"},
      {std::nullopt, "{}", "", "  ❌ 没有缓存的节点，请先登录或刷新订阅\n"},
      {"", std::nullopt, "", "  ❌ 节点数据损坏: EOF while parsing a value at line 1 column 0\n"},
      {"[]", std::nullopt, "\n  节点列表 (0 个):\n\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.nodes_json.value_or("<absent>"));
    const Printed printed = list(row.nodes_json, std::nullopt, std::nullopt, row.session);
    EXPECT_EQ(printed.out, row.out);
    EXPECT_EQ(printed.err, row.err);
  }
}

// Through the real program on a terminal: logged in, with no node cached
// (a login whose fetch failed), the node list points to the refresh.
using NodesRoad = MenuRoad;

TEST_F(NodesRoad, ALoggedInUserWithoutNodesIsToldToRefresh) {
  CliConfig config = store_base();
  config.session_json = "{}";
  seed(config);
  start();
  // Entry 1 of the menu titled with this text is the node list, and entry 6 quits. The program
  // must then exit within 20 seconds.
  ASSERT_TRUE(choose("连接代理", 1));  // 查看节点
  ASSERT_TRUE(see("  ❌ 没有缓存的节点，请先登录或刷新订阅"));
  ASSERT_TRUE(choose("连接代理", 6));  // 退出
  ASSERT_TRUE(see("再见！"));
  ASSERT_TRUE(pty_->wait_exit(std::chrono::seconds(20)).has_value());
}

}  // namespace
}  // namespace quelt::cli
