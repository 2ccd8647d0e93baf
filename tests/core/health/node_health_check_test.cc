/*
 * Tests the node health-check entry point and two helpers it relies on: strip_flag_emoji for
 * display names and rank_fault_alternatives for ordering fallback nodes. Each test builds a core
 * from HealthTest's live and dead nodes, runs node_health_check, then compares the report with the
 * main group, the session, the select marker and the captured logs. The fixture reads the fault
 * notice back through the same opaque path, storage decryption and parser, so a test can compare
 * what was written to disk with what the report returned. on_next_probe injects a node choice or
 * an engine stop while the check is running.
 */
#include "core/health/node_health_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/lifecycle/engine_stop.h"
#include "core/health/health_fixture.h"
#include "core/health/node_fault.h"
#include "core/lifecycle/node_selection.h"
#include "core/quelt_core.h"
#include "foundation/file_names.h"
#include "foundation/storage_crypto.h"
#include "support/dead_port.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::core_testing {
namespace {

// Two regional indicator symbols; each takes four bytes in UTF-8, so the pair is eight bytes.
constexpr std::string_view kFlag = "\U0001F1ED\U0001F1F0";  // 🇭🇰
// Variation selector-16, used below both inside a flag and right after one.
constexpr std::string_view kVs16 = "\uFE0F";

TEST(StripFlagEmoji, DropsFlagsAndTheSpacesAfterThem) {
  const std::string hk(kFlag);
  // Splitting at byte 4 gives h as the first regional indicator and k as the second, so cases can
  // build broken or interrupted flags.
  const std::string h = hk.substr(0, 4), k = hk.substr(4);
  // Only a complete pair counts as a flag, even with a selector between its halves. A lone
  // indicator survives, and so does a selector after a finished flag. The spaces after a flag go,
  // and the result is trimmed, so "HK " + flag + "  01" becomes "HK 01".
  const std::pair<std::string, std::string> cases[] = {
      {hk + " HK-01", "HK-01"},
      {"HK " + hk + "  01", "HK 01"},
      {h + std::string(kVs16) + k + " JP", "JP"},
      {h + "A", h + "A"},                                         // a lone symbol stays
      {hk + std::string(kVs16) + "x", std::string(kVs16) + "x"},  // the selector after a flag stays
      {"  plain  ", "plain"},
      {h, h},
      {"", ""},
  };
  for (const auto& [input, display] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(strip_flag_emoji(input), display);
  }
}

// "down" is the failed node, so its own 10 ms entry is never offered. A and C share its rate of
// 1.0 and both take 300 ms, so they lead in their listed order. B, at 2.0 and 100 ms, comes next.
// D has no known rate and a slower delay than B, and it is not among the three names returned.
TEST(RankFaultAlternatives, SameRateFirstThenDelayThenOrder) {
  const NodeRateLookup rates(
      {{"down", 1.0}, {"A", 1.0}, {"B", 2.0}, {"C", 1.0}, {"D", std::nullopt}}, {});
  const FaultContext context{
      .group = "PROXY",
      .node = "down",
      .alive_nodes = {{"A", 300}, {"down", 10}, {"B", 100}, {"C", 300}, {"D", 200}}};
  std::vector<std::string> names;
  // With the last argument false, no alternative carries rate text.
  for (const NodeFaultAlt& alt : rank_fault_alternatives(context, rates, false)) {
    names.push_back(alt.name);
    EXPECT_EQ(alt.rate_text, std::nullopt);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "B"}));
  // With the last argument true, B's 2.0 rate shows as "2x".
  EXPECT_EQ(rank_fault_alternatives(context, rates, true)[2].rate_text, "2x");
}

class NodeHealthCheckTest : public HealthTest {
 protected:
  // The notice file name comes from opaque_file_path over the data directory and the logical name,
  // so tests find it the same way the core does.
  std::filesystem::path notice_path() const {
    return opaque_file_path(env_.data_dir().string(), kNodeFaultNoticeLogicalName);
  }
  // Returns nothing both when no file exists and when the decrypted text does not parse, so a
  // corrupt notice reads the same as a missing one.
  std::optional<NodeFaultNotice> stored_notice() const {
    if (!std::filesystem::exists(notice_path())) return std::nullopt;
    auto parsed =
        parse_node_fault_notice(decrypt_for_storage(testing::read_text_file(notice_path())));
    return parsed ? std::optional(*parsed) : std::nullopt;
  }
};

// A dead control port makes every call skip, so the report holds only the node the argument
// resolved to. A blank argument falls back to the session's selection untouched, spaces included.
// Text that is not JSON resolves to an empty name. In an object, a blank or non-string
// selected_node gives way to node or current, whose value is trimmed, and selectedNode wins over
// node. An object or array with none of these keys falls back to the session.
TEST_F(NodeHealthCheckTest, TheArgumentNamesTheNodeToCheck) {
  CoreHandle core = make_core();
  const testing::DeadPort nothing_answers;
  {
    auto session = lock_recover(core->session, "session");
    session->selected_node = " S ";
    session->api_port = nothing_answers.port();  // the check skips
  }
  const std::pair<std::string, std::string> cases[] = {
      {"", " S "},
      {"   ", " S "},
      {"not json", ""},
      {R"({"selected_node":"  ","node":" B "})", "B"},
      {R"({"selected_node":1,"current":"C"})", "C"},
      {R"({"selectedNode":"D","node":"E"})", "D"},
      {R"({"x":1})", " S "},
      {"[1]", " S "},
  };
  for (const auto& [argument, current] : cases) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(node_health_check(*core, argument), (NodeHealthReport{.current = current}));
  }
}

// While the shared in-flight flag is set, the call returns a skip report with only the named node.
// It logs the skip and leaves the flag set for the check that owns it. After the flag is cleared,
// a call runs fully and afterwards leaves the flag false and the standby busy count at zero.
TEST_F(NodeHealthCheckTest, ACheckAlreadyRunningSkipsTheSecond) {
  CoreHandle core = make_core();
  const testing::DeadPort nothing_answers;
  lock_recover(core->session, "session")->api_port = nothing_answers.port();
  env_.statics().health_check_in_flight.store(true);
  testing::LogCapture log;
  EXPECT_EQ(node_health_check(*core, R"({"node":"n"})"), (NodeHealthReport{.current = "n"}));
  EXPECT_TRUE(log.contains("已有一次健康检查在飞，本次跳过 method=node_health_check"));
  EXPECT_TRUE(env_.statics().health_check_in_flight.load());

  env_.statics().health_check_in_flight.store(false);
  (void)node_health_check(*core, R"({"node":"n"})");
  EXPECT_TRUE(log.contains("▶ 节点健康检查 method=node_health_check api_port=0"));
  EXPECT_FALSE(env_.statics().health_check_in_flight.load());
  EXPECT_EQ(env_.statics().standby_state.lock_plain()->busy, 0u);
}

// A notice written beforehand for "up" is deleted once the current node answers, with reason
// current_node_ok. The finish log counts one node tested and one alive.
TEST_F(NodeHealthCheckTest, AnAnsweringNodeClearsTheNotice) {
  CoreHandle core = health_core({live_node("up")});
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(write_fault_notice(*core, {.node = "up", .since_ms = 5}).has_value());
  testing::LogCapture log;
  const NodeHealthReport report = node_health_check(*core, "");
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.current, "up");
  EXPECT_FALSE(std::filesystem::exists(notice_path()));
  EXPECT_TRUE(log.contains("[NodeFault] 已清除节点故障通告 reason=current_node_ok"));
  EXPECT_TRUE(
      log.contains("✓ 节点健康检查完成 method=node_health_check ok=true switched=false "
                   "fault=false tested=1 alive=1"));
}

// With auto-switch on, the proposed target is applied in three places: the main group, the
// session's selected node and the select marker stored for PROXY in the data directory. The report
// names it in switched_to.
TEST_F(NodeHealthCheckTest, AutoSwitchMovesTheMainGroupToTheAnsweringNode) {
  CoreHandle core = health_core({dead_node("down"), live_node("up")}, /*auto_switch=*/true);
  ASSERT_NE(core, nullptr);
  const NodeHealthReport report = node_health_check(*core, "");
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(report.current, "up");
  EXPECT_EQ(report.switched_to, "up");
  EXPECT_TRUE(report.delay_ms.has_value());
  EXPECT_EQ(main_group_now(*core), "up");
  EXPECT_EQ(lock_recover(core->session, "session")->selected_node, "up");
  EXPECT_EQ(read_select_marker(env_.data_dir().string(), 0, "PROXY"), "up");
}

// The failed node's name carries a flag and a ×2 mark. The notice keeps the raw name, shows it
// without the flag, and gives "2x" as the rate text. Of the four answering nodes only three are
// listed, and up-c ×2 comes first because it shares the failed node's rate. tested counts those
// four other members, not the failed node. The main group is left on the failed node.
TEST_F(NodeHealthCheckTest, WithoutAutoSwitchANoticeNamesUpToThreeAlternatives) {
  const std::string down = std::string(kFlag) + " down ×2";
  CoreHandle core = health_core({dead_node(down), live_node("up-a"), live_node("up-b"),
                                 live_node("up-c ×2"), live_node("up-d")});
  ASSERT_NE(core, nullptr);
  const NodeHealthReport first = node_health_check(*core, "");
  ASSERT_TRUE(first.fault);
  const NodeFaultNotice& notice = *first.fault;
  EXPECT_EQ(notice.node, down);
  EXPECT_EQ(notice.display, "down ×2");
  EXPECT_EQ(notice.rate_text, "2x");
  EXPECT_FALSE(notice.acked);
  ASSERT_EQ(notice.alternatives.size(), 3u);
  EXPECT_EQ(notice.alternatives[0].name, "up-c ×2");  // the failed node's rate first
  EXPECT_EQ(notice.alternatives[0].rate_text, "2x");
  EXPECT_EQ(first.tested, 4u);
  EXPECT_EQ(stored_notice(), notice);
  EXPECT_EQ(main_group_now(*core), down);

  // Acknowledged, then found down again: the same fault, still acknowledged.
  ASSERT_TRUE(ack_fault_notice(*core, down, notice.since_ms).has_value());
  const NodeHealthReport second = node_health_check(*core, "");
  ASSERT_TRUE(second.fault);
  // A repeat fault on the same node keeps the first since_ms and the acknowledgement rather than
  // starting a new notice.
  EXPECT_EQ(second.fault->since_ms, notice.since_ms);
  EXPECT_TRUE(second.fault->acked);
}

// Each case runs an action during the first probe and then checks whether the fault conclusion
// survives. Another process re-marking the failed node itself keeps the conclusion, and a notice
// is published. Another process picking a different node, this process choosing a node, or an
// engine stop each void it: no fault in the report, no notice on disk, and a log naming the
// reason.
TEST_F(NodeHealthCheckTest, AChoiceOrStopDuringTheCheckDropsItsConclusion) {
  CoreHandle core = health_core({dead_node("down"), live_node("up-a"), live_node("up-b")});
  ASSERT_NE(core, nullptr);
  // A second core on the same data directory, so its select marker writes look like another
  // process's choice.
  CoreHandle other = env_.create();  // another process on the same data directory
  struct Case {
    std::string name;
    std::function<void()> during_check;
    std::string_view dropped;  // empty: a notice is published
  };
  const std::vector<Case> cases = {
      {"another process chose the failed node itself",
       [&] { (void)write_select_marker(*other, std::nullopt, "down", std::nullopt); }, ""},
      {"another process chose another node",
       [&] { (void)write_select_marker(*other, "PROXY", "up-a", std::nullopt); },
       "[NodeFault] 检查期间别的进程换了节点，故障结论作废 node=down selected=up-a"},
      {"this process chose a node", [&] { (void)select_node_entry(*core, "up-b"); },
       "[NodeFault] 检查期间用户换过节点或已断开，故障结论作废 node=down"},
      {"the engine stopped", [&] { (void)engine_stop_entry(*core); },
       "[NodeFault] 检查期间用户换过节点或已断开，故障结论作废 node=down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears any notice from the previous case, so a stored notice can only come from this
    // iteration.
    delete_fault_notice(*core, "test");
    // Runs the case's action when the check makes its next probe, which is in the middle of the
    // check.
    on_next_probe(c.during_check);
    testing::LogCapture log;
    const NodeHealthReport report = node_health_check(*core, R"({"node":"down"})");
    EXPECT_EQ(report.fault.has_value(), c.dropped.empty());
    EXPECT_EQ(stored_notice().has_value(), c.dropped.empty());
    if (!c.dropped.empty()) {
      EXPECT_TRUE(log.contains(c.dropped));
    }
  }
}

// Unlike a fault conclusion, an automatic switch is dropped even when the other process re-marks
// the same failed node. The call returns a bare skip for "down", logs the abandoned target, writes
// no finish log and leaves the main group unchanged.
TEST_F(NodeHealthCheckTest, AChoiceDuringTheCheckAbandonsTheAutomaticSwitch) {
  CoreHandle core = health_core({dead_node("down"), live_node("up")}, /*auto_switch=*/true);
  ASSERT_NE(core, nullptr);
  CoreHandle other = env_.create();
  on_next_probe([&] { (void)write_select_marker(*other, std::nullopt, "down", std::nullopt); });
  testing::LogCapture log;
  EXPECT_EQ(node_health_check(*core, ""), (NodeHealthReport{.current = "down"}));
  EXPECT_TRUE(log.contains("[NodeHealth] 检查期间用户换过节点，放弃自动切换 group=PROXY to=up"));
  EXPECT_FALSE(log.contains("✓ 节点健康检查完成"));
  EXPECT_EQ(main_group_now(*core), "down");
}

}  // namespace
}  // namespace quelt::core_testing
