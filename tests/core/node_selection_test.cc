/*
 * Tests node selection on a started core. select_node first checks the session's node list for a
 * protocol the engine cannot run and refuses such a node before contacting the engine. It then
 * moves the main group, records the choice in the session, and saves group selections, where a
 * failed save is not fatal. If the engine call fails, the earlier session choice is restored.
 * select_node_entry wraps this through the health seam: it writes a select marker first and passes
 * the marker's returned notice node to note_user_selected_other only after success. The fixture's
 * group-state record shows what was saved.
 */
#include "core/node_selection.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/started_core.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using core_testing::ss_node;

// An ss node with its protocol replaced by ShadowTLS, which the selection check rejects by name.
node::StandardNode shadowtls_node(std::string name) {
  node::StandardNode node = ss_node(std::move(name));
  node.protocol = node::ShadowTLS{3, "pw", "cover.example"};
  return node;
}

// Records the marker and notice calls around a choice.
class RecordingHealth final : public HealthSeam {
 public:
  // Logs each marker as "marker <group or -> <node>" and hands back notice_node, which the entry
  // forwards to the notice call.
  std::optional<std::string> write_select_marker(QueltCore&, std::optional<std::string_view> group,
                                                 std::string_view node,
                                                 std::optional<std::uint16_t>) override {
    calls.push_back(std::string("marker ") + (group ? std::string(*group) : "-") + " " +
                    std::string(node));
    return notice_node;
  }
  void note_user_selected_other(QueltCore&, const std::optional<std::string>& node) override {
    calls.push_back("note " + node.value_or("-"));
  }
  std::optional<std::string> notice_node = "faulty";
  std::vector<std::string> calls;
};

class NodeSelectionTest : public core_testing::StartedCoreTest {
 protected:
  // Changes the node list only when one is given, so the selection can be set on its own.
  static void set_session(QueltCore& core, std::optional<std::string> selected,
                          std::optional<std::string> nodes_json = std::nullopt) {
    auto session = lock_recover(core.session, "session");
    session->selected_node = std::move(selected);
    if (nodes_json) session->nodes_json = std::move(nodes_json);
  }
  static std::optional<std::string> selected(QueltCore& core) {
    return lock_recover(core.session, "session")->selected_node;
  }
};

TEST_F(NodeSelectionTest, RefusesANodeTheEngineCannotRunWithoutAskingIt) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  const std::string before = main_group_now(*core);
  set_session(*core, "n1",
              core_testing::node_list_json({ss_node("n1"), ss_node("n2"), shadowtls_node("st")}));

  const auto chosen = select_node(*core, "st");

  ASSERT_FALSE(chosen.has_value());
  // The error names the protocol in capitals, and the checks after it show the engine, the session
  // and the saved selections were all left alone.
  EXPECT_EQ(chosen.error(), CoreError::with_params("config_protocol_unsupported", {"SHADOWTLS"}));
  EXPECT_EQ(selected(*core), "n1");
  EXPECT_EQ(main_group_now(*core), before);
  EXPECT_TRUE(group_state_->saved.empty());
}

TEST_F(NodeSelectionTest, MovesTheMainGroupAndRecordsItUnderTheMainGroupName) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  // The results show the old keys "proxy" and "Proxy" both replaced by one "PROXY" entry for n2,
  // while the unrelated "Auto" entry is kept.
  group_state_->saved = {{"proxy", "old"}, {"Proxy", "older"}, {"Auto", "x"}};

  const auto chosen = select_node(*core, "n2");

  ASSERT_TRUE(chosen.has_value()) << to_string(chosen.error());
  EXPECT_EQ(main_group_now(*core), "n2");
  EXPECT_EQ(selected(*core), "n2");
  EXPECT_EQ(group_state_->saved, (GroupSelections{{"Auto", "x"}, {"PROXY", "n2"}}));
}

TEST_F(NodeSelectionTest, SucceedsWhenTheSelectionsCannotBeSaved) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  // A failed save is only logged; the engine and the session keep the new choice.
  group_state_->fail_save = true;
  testing::LogCapture logs;

  ASSERT_TRUE(select_node(*core, "n2").has_value());
  EXPECT_EQ(main_group_now(*core), "n2");
  EXPECT_TRUE(
      logs.contains("[QueltCore] select_node 同步 group_selections 失败 (非致命): "
                    "internal_io_failed"));
}

TEST_F(NodeSelectionTest, UnreadableSessionListOnlySkipsTheCheck) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  // A cut-off JSON array cannot be read, so the protocol check is skipped rather than the
  // selection refused.
  set_session(*core, std::nullopt, "[{\"name\":");

  ASSERT_TRUE(select_node(*core, "n2").has_value());
  EXPECT_EQ(main_group_now(*core), "n2");
}

TEST_F(NodeSelectionTest, WithoutAnEngineFailsAndRestoresTheEarlierChoice) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  set_session(*core, "prev");
  testing::LogCapture logs;

  const auto chosen = select_node(*core, "n1");

  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().code, "engine_not_running");
  // The attempted node was written to the session and then rolled back to "prev", which the log
  // shows as Some("prev").
  EXPECT_EQ(selected(*core), "prev");
  EXPECT_TRUE(logs.contains(
      "[QueltCore] Clash API select_node 失败,已回滚 session.selected_node attempted=n1 "
      "rolled_back_to=Some(\"prev\") err=engine_not_running"));
  EXPECT_TRUE(group_state_->saved.empty());
}

TEST_F(NodeSelectionTest, EntryWritesTheMarkerFirstAndClearsTheNoticeOnlyAfterSuccess) {
  auto health = std::make_shared<RecordingHealth>();
  const CoreHandle idle = env_.create([&](CoreOptions& options) { options.health = health; });
  ASSERT_NE(idle, nullptr);

  EXPECT_FALSE(select_node_entry(*idle, "n1").has_value());
  // Without an engine the marker is still written first, but there is no notice call because
  // selection failed.
  EXPECT_EQ(health->calls, (std::vector<std::string>{"marker - n1"}));

  health->calls.clear();
  const CoreHandle core = env_.create([&](CoreOptions& options) { options.health = health; });
  ASSERT_TRUE(engine_start_entry(*core, start_request({ss_node("n1"), ss_node("n2")})).has_value());
  EXPECT_TRUE(select_node_entry(*core, "n2").has_value());
  // After a successful selection, the notice node returned by the marker ("faulty") is passed on
  // to note_user_selected_other.
  EXPECT_EQ(health->calls, (std::vector<std::string>{"marker - n2", "note faulty"}));
}

}  // namespace
}  // namespace quelt
