/*
 * Checks how failover candidates are chosen and probed. rank_candidates filters a group's members
 * and orders them by the last delay in a proxies snapshot. It spreads the unmeasured ones over
 * name-derived regions, optionally puts rate matches first and caps the list. probe_candidates
 * then probes the names in waves through the engine's control API and can stop early. The probe
 * tests run against HealthTest's local nodes and probe URL.
 */
#include "core/health/health_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/health/health_fixture.h"
#include "core/health/health_options.h"
#include "core/quelt_core.h"
#include "platform/json.h"

namespace quelt::core_testing {
namespace {

using Names = std::vector<std::string>;

// A proxies document whose entries carry these last measured delays (raw
// JSON texts; absent: no history).
json::Value snapshot_with(const std::map<std::string, std::string>& last_delays) {
  // Each entry gets a two-item history, so the delay under test is only ever the last one. The
  // delay text is spliced in raw, which lets a case supply a float, a string or an out-of-range
  // number.
  json::Value proxies = json::Value::object();
  for (const auto& [name, delay] : last_delays) {
    proxies[name] =
        *json::parse(R"({"type":"Shadowsocks","history":[{"delay":1},{"delay":)" + delay + "}]}");
  }
  return json::Value{{"proxies", proxies}};
}

Names ranked(const json::Value& snapshot, const Names& members, std::string_view down,
             const HealthCheckOptions& options = {.auto_switch = true}) {
  return rank_candidates(snapshot, members, down, options).names;
}

TEST(RankCandidates, OnlyOrdinaryMembersOtherThanTheDownNodeAreEligible) {
  // Built-in outbounds, the PreProxy-hk and CUSTOM-EXIT-NODE entries and the down node are
  // dropped, and total counts only what remains.
  const Names members = {"DIRECT", "REJECT", "PreProxy-hk", "CUSTOM-EXIT-NODE", "down", "a", "b"};
  const RankedCandidates result =
      rank_candidates(json::Value::object(), members, "down", {.auto_switch = true});
  EXPECT_EQ(result.names, (Names{"a", "b"}));
  EXPECT_EQ(result.total, 2u);
}

TEST(RankCandidates, MeasuredFastestFirstThenTheRestSpreadOverRegions) {
  const json::Value snapshot = snapshot_with({{"HK-1", "300"},
                                              {"HK-2", "0"},
                                              {"JP-1", "120"},
                                              {"JP-2", "1.5e2"},
                                              {"SG-1", "\"90\""},
                                              {"US-1", "99999999999"},
                                              {"US-2", "120"}});
  // Only positive integer delays count as measured. JP-1 and US-2 tie at 120 and keep member
  // order, then come HK-1 at 300 and US-1, whose delay is above the 32-bit range. HK-2 (0), JP-2
  // (a float), SG-1 (a string) and TW-1 (no entry) are unmeasured and follow one per region, in
  // first-seen order.
  EXPECT_EQ(ranked(snapshot, {"HK-1", "HK-2", "JP-1", "JP-2", "SG-1", "US-1", "US-2", "TW-1"}, "x"),
            (Names{"JP-1", "US-2", "HK-1", "US-1", "HK-2", "JP-2", "SG-1", "TW-1"}));
  // With no history every name is unmeasured, so regions hk, jp and us take turns: HK-1, JP-1,
  // US｜A, then the remaining HK-2 and HK-3.
  EXPECT_EQ(ranked(json::Value::object(), {"HK-1", "HK-2", "JP-1", "US｜A", "HK-3"}, "x"),
            (Names{"HK-1", "JP-1", "US｜A", "HK-2", "HK-3"}));
}

TEST(RankCandidates, RegionKeyIsTheTrimmedLoweredPrefix) {
  // The prefix ends at the first '-', '|' or full-width '｜' and is trimmed and lower-cased. A name
  // without a separator is used whole, and a leading '-' gives an empty key.
  const std::pair<std::string, std::string> cases[] = {
      {" HK -1", "hk"}, {"US｜A-1", "us"}, {"jp|x", "jp"}, {"Plain", "plain"}, {"-x", ""}};
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(candidate_region_key(name), key);
  }
}

TEST(RankCandidates, CapsAtTheCandidateCap) {
  Names members;
  for (int i = 0; i < 40; ++i) members.push_back("n" + std::to_string(i));
  EXPECT_EQ(ranked(json::Value::object(), members, "x", {.candidate_cap = 30, .auto_switch = true})
                .size(),
            30u);
  // A cap of 0 still yields one candidate.
  EXPECT_EQ(ranked(json::Value::object(), members, "x", {.candidate_cap = 0, .auto_switch = true}),
            (Names{"n0"}));
}

TEST(RankCandidates, WithoutAutoSwitchTheDownNodesRateComesFirst) {
  const auto lookup = std::make_shared<const NodeRateLookup>(
      std::map<std::string, std::optional<double>>{
          {"down", 2.0}, {"a", 1.0}, {"b", 2.0}, {"c", std::nullopt}, {"d", 2.0}},
      std::map<std::string, double>{});
  const Names members = {"a", "b", "c", "d"};
  // With automatic switching off and the down node rated 2.0, the members rated 2.0 come first and
  // then the rest, each part in member order.
  EXPECT_EQ(
      ranked(json::Value::object(), members, "down", {.rate_lookup = lookup, .auto_switch = false}),
      (Names{"b", "d", "a", "c"}));
  // A down node without a rate puts the unrated first.
  EXPECT_EQ(ranked(json::Value::object(), members, "unrated",
                   {.rate_lookup = lookup, .auto_switch = false}),
            (Names{"c", "a", "b", "d"}));
  // Automatic switching ignores rates.
  EXPECT_EQ(
      ranked(json::Value::object(), members, "down", {.rate_lookup = lookup, .auto_switch = true}),
      members);
}

class ProbeCandidatesTest : public HealthTest {
 protected:
  // Probes through the given core's session API port with a 20 s deadline and early stopping.
  BatchProbeResult probe(QueltCore& core, const Names& candidates, std::uint64_t concurrency) {
    HealthCheckOptions options{
        .test_url = probe_url(), .concurrency = concurrency, .api_port = session_api_port(core)};
    return probe_candidates(core.runtime(), core.statics(), candidates,
                            runtime::Clock::now() + std::chrono::seconds(20), options,
                            /*early_stop=*/true);
  }
};

TEST_F(ProbeCandidatesTest, StopsAfterAFullWaveWithAnAnswer) {
  CoreHandle core =
      health_core({live_node("a"), live_node("b"), live_node("c"), live_node("d"), dead_node("x")});
  ASSERT_NE(core, nullptr);

  // Four live nodes at concurrency 2: both probes of the first wave answer, so the batch stops
  // there with two tested.
  const BatchProbeResult early = probe(*core, {"a", "b", "c", "d"}, 2);
  EXPECT_EQ(early.tested, 2u);
  EXPECT_EQ(early.alive, 2u);
  EXPECT_EQ(early.hits.size(), 2u);
  ASSERT_TRUE(early.fastest);
  EXPECT_FALSE(early.deadline_hit);

  // Fewer candidates than the wave: every probe ends.
  const BatchProbeResult all = probe(*core, {"a", "x", "b"}, 10);
  EXPECT_EQ(all.tested, 3u);
  EXPECT_EQ(all.alive, 2u);
  for (const ProbeHit& hit : all.hits) EXPECT_NE(hit.name, "x");
  ASSERT_TRUE(all.fastest);
  for (const ProbeHit& hit : all.hits) EXPECT_LE(all.fastest->delay_ms, hit.delay_ms);

  // No answer: the batch runs to its end.
  const BatchProbeResult none = probe(*core, {"x", "x", "x"}, 1);
  EXPECT_EQ(none.tested, 3u);
  EXPECT_EQ(none.alive, 0u);
  EXPECT_FALSE(none.fastest);

  // An empty list probes nothing.
  const BatchProbeResult empty = probe(*core, {}, 2);
  EXPECT_EQ(empty.tested, 0u);
}

}  // namespace
}  // namespace quelt::core_testing
