/*
 * Tests the campus probe, which connects to each extra-hosts domain's candidate addresses on ports
 * drawn from the nodes, publishes the first candidate that accepts as that domain's resolved host,
 * and caches each verdict. The tests drive it through seams: a clock they can shift by hand and a
 * connect function that records every call. The probe cache and the engine's extra hosts are
 * global state, so the fixture clears both when each test is built and again when it is torn down.
 * Captured logs are compared message by message, and `set_hosts` and `cache_verdict` clear them
 * first so only the step under test is seen.
 */
#include "engine/campus_probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/process_slots.h"
#include "platform/net.h"
#include "support/dead_port.h"
#include "support/log_capture.h"

namespace quelt::engine {
namespace {

using quelt::testing::DeadPort;
using namespace std::chrono_literals;
using Outcome = CampusProbeOutcome;
// A cache lookup: nullopt is a miss, an empty inner value an unreachable verdict.
using Cached = std::optional<std::optional<std::string>>;

// The real clock moved by hand: budgets and cache ages jump without waiting.
class ShiftedClock {
 public:
  // The shift is read on every call, so a change made by any copy of this clock shows up at the
  // next reading.
  CampusClock::time_point operator()() const {
    return CampusClock::now() + std::chrono::nanoseconds(shift_->load());
  }
  // A negative duration moves the clock back; `cache_verdict` relies on this to stamp an entry in
  // the past.
  void advance(CampusClock::duration by) { shift_->fetch_add(by.count()); }
  // Moves the clock to at least `by` past the real time (from any thread).
  void advance_to_at_least(CampusClock::duration by) {
    // The loop only ever raises the shift. If four connect threads each ask for at least 1800 ms,
    // the clock ends 1.8 s ahead, where fetch_add would have put it 7.2 s ahead. On failure,
    // compare_exchange_weak reloads `current`, so a spurious failure simply retries.
    std::int64_t current = shift_->load();
    while (current < by.count() && !shift_->compare_exchange_weak(current, by.count())) {
    }
  }

 private:
  // The shift lives behind a shared_ptr, so copies captured by value in seams and lambdas move the
  // fixture's own clock.
  std::shared_ptr<std::atomic<std::int64_t>> shift_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

// A connect function that records its calls and answers from a set of
// reachable hosts. Shared by value with the connect threads.
struct ConnectLog {
  // Guards `calls`. The connect in `seams` also reads `reachable` under this lock.
  std::mutex mu;
  // Every attempt is kept in call order, duplicates included, so `count` is the number of connects
  // made.
  std::vector<std::pair<std::string, std::uint16_t>> calls;
  std::set<std::string> reachable;

  std::set<std::string> hosts() {
    std::lock_guard lock(mu);
    std::set<std::string> seen;
    for (const auto& call : calls) seen.insert(call.first);
    return seen;
  }
  // Going through a set sorts and de-duplicates the ports, so a comparison such as {80, 443} does
  // not depend on the order of the probes.
  std::vector<std::uint16_t> ports() {
    std::lock_guard lock(mu);
    std::set<std::uint16_t> seen;
    for (const auto& call : calls) seen.insert(call.second);
    return {seen.begin(), seen.end()};
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Only the server and port are set; the probe reads nothing else from a node here.
node::StandardNode node_on(std::string server, std::uint16_t port) {
  node::StandardNode node;
  node.server = std::move(server);
  node.port = port;
  return node;
}

class CampusProbe : public ::testing::Test {
 protected:
  CampusProbe() { reset(); }
  ~CampusProbe() override { reset(); }

  static void reset() {
    clear_campus_probe_cache();
    set_engine_extra_hosts({});
  }

  // Logs from the settings change are dropped, so `messages()` starts with the probe that follows.
  void set_hosts(ExtraHostsMap hosts) {
    set_engine_extra_hosts(std::move(hosts));
    logs_.clear();
  }

  // The connect captures `connects_` by shared_ptr. Connect threads still answering after a probe
  // returns therefore keep the log alive, and a row that replaces `connects_` does not see them.
  CampusProbeSeams seams() {
    return {.now = clock_,
            .connect = [log = connects_](const std::string& host, std::uint16_t port) {
              std::lock_guard lock(log->mu);
              log->calls.emplace_back(host, port);
              return log->reachable.contains(host);
            }};
  }

  // Seeds the cache for `domain` the way a real probe does, `age` ago.
  void cache_verdict(const std::string& domain, const std::vector<std::string>& candidates,
                     std::vector<std::uint16_t> ports, std::optional<std::string> verdict,
                     CampusClock::duration age) {
    // The clock goes back by `age`, a real probe stores its verdict at that moment, and the clock
    // comes forward again. An age of 300 s therefore leaves an entry stamped 300 s before now.
    auto seeding = seams();
    // Comparing each host with the optional makes a nullopt verdict match no host, so every
    // candidate refuses and the unreachable verdict is cached.
    seeding.connect = [verdict](const std::string& host, std::uint16_t) { return host == verdict; };
    clock_.advance(-age);
    (void)probe_campus_domain(domain, candidates, std::move(ports), clock_() + 2s,
                              CampusProbeMode::Probe, seeding);
    clock_.advance(age);
    logs_.clear();
  }

  std::pair<std::string, Outcome> probe(const std::string& domain,
                                        const std::vector<std::string>& candidates,
                                        std::vector<std::uint16_t> ports,
                                        const CampusProbeSeams& with) {
    // Every probe gets a budget of 2 s on the shifted clock.
    return probe_campus_domain(domain, candidates, std::move(ports), clock_() + 2s,
                               CampusProbeMode::Probe, with);
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const log::Event& event : logs_.events()) out.push_back(event.message);
    return out;
  }
  std::size_t count_of(std::string_view part) const { return logs_.find(part).size(); }

  ShiftedClock clock_;
  std::shared_ptr<ConnectLog> connects_ = std::make_shared<ConnectLog>();
  quelt::testing::LogCapture logs_;
};

TEST(TcpReachable, TellsAnAcceptingPortFromARefusingOne) {
  auto listener = net::Listener::bind(net::SocketAddress::loopback_v4(0), 8);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->local_address().port();
  EXPECT_TRUE(tcp_reachable("127.0.0.1", port));
  EXPECT_FALSE(tcp_reachable("127.0.0.2", port));
  const DeadPort dead;
  EXPECT_FALSE(tcp_reachable("127.0.0.1", dead.port()));

  auto v6 = net::Listener::bind(*net::SocketAddress::from_ip("::1", 0), 8);
  if (v6) {
    EXPECT_TRUE(tcp_reachable("::1", v6->local_address().port()));
  }
}

TEST_F(CampusProbe, PassPublishesTheAcceptingCandidateThenReusesTheCachedVerdict) {
  auto listener = net::Listener::bind(net::SocketAddress::loopback_v4(0), 8);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->local_address().port();
  set_hosts({{"campus.test", {"127.0.0.2", "127.0.0.1"}}});
  const std::vector<node::StandardNode> nodes = {node_on("campus.test", port)};
  // Without a connect seam, the probe makes real TCP connects; only the clock is shifted.
  const CampusProbeSeams real_connects = {.now = clock_};

  run_campus_probe(nodes, CampusProbeMode::Probe, std::nullopt, real_connects);
  EXPECT_EQ(engine_resolved_hosts(), (ResolvedHostsMap{{"campus.test", "127.0.0.1"}}));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                fmt::format("[CampusProbe] 探测 campus.test（2 个候选，端口 [{}]）", port),
                "[CampusProbe] campus.test 可达候选 -> 127.0.0.1",
                "[proxy-config] 校园网探测定论更新 resolved=1 candidates=1",
            }));

  // Within its freshness the verdict comes from the cache; an unchanged map
  // logs no update.
  logs_.clear();
  // Replacing the listener closes its socket, so a real connect would now fail; only the cache can
  // produce the verdict below.
  listener = std::unexpected(net::Error{});
  run_campus_probe(nodes, CampusProbeMode::Probe, std::nullopt, real_connects);
  EXPECT_EQ(
      messages(),
      (std::vector<std::string>{R"([CampusProbe] 命中缓存 campus.test -> Some("127.0.0.1"))"}));

  // Once stale it is probed again: now nothing accepts, the choice is
  // removed and the unreachable verdict cached.
  logs_.clear();
  // Reaching 300 s makes the reachable verdict stale, as the freshness table further down shows.
  clock_.advance(300s);
  run_campus_probe(nodes, CampusProbeMode::Probe, std::nullopt, real_connects);
  EXPECT_TRUE(engine_resolved_hosts().empty());
  EXPECT_EQ(messages().at(1),
            fmt::format("[CampusProbe] campus.test 全部候选不可达（2 个，端口 [{}]），"
                        "保留原域名",
                        port));
  EXPECT_EQ(messages().at(2), "[proxy-config] 校园网探测定论更新 resolved=0 candidates=1");
  // An engaged outer optional holding an empty inner one is a cached unreachable verdict, not a
  // miss.
  EXPECT_EQ(campus_cache_lookup("campus.test", std::vector<std::string>{"127.0.0.2", "127.0.0.1"},
                                std::vector<std::uint16_t>{port}, CampusProbeMode::Probe, clock_()),
            Cached(std::in_place, std::nullopt));
}

// Row one: no node uses the domain, so the default ports [443, 80] are shown and both are probed.
// Row two: the node ports 8443, 443, 443, 2053 and 80 sort and de-duplicate to 80, 443, 2053,
// 8443, and the lowest three are kept. With one candidate there is one connect per port.
TEST_F(CampusProbe, PortsComeFromTheNodesOnTheDomain) {
  struct Row {
    const char* name;
    std::vector<node::StandardNode> nodes;
    std::string ports_shown;
    std::vector<std::uint16_t> ports_probed;
  };
  const std::vector<Row> rows = {
      {"no node", {node_on("other.test", 1)}, "[443, 80]", {80, 443}},
      {"lowest three, once each",
       {node_on("campus.test", 8443), node_on("campus.test", 443), node_on("campus.test", 443),
        node_on("campus.test", 2053), node_on("campus.test", 80)},
       "[80, 443, 2053]",
       {80, 443, 2053}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an empty cache and a fresh log, so earlier rows' verdicts and calls
    // cannot leak in.
    reset();
    connects_ = std::make_shared<ConnectLog>();
    set_hosts({{"campus.test", {"10.0.0.1"}}});
    run_campus_probe(row.nodes, CampusProbeMode::Probe, std::nullopt, seams());
    EXPECT_EQ(connects_->ports(), row.ports_probed);
    EXPECT_EQ(connects_->count(), row.ports_probed.size());
    EXPECT_EQ(messages().at(0),
              "[CampusProbe] 探测 campus.test（1 个候选，端口 " + row.ports_shown + "）");
  }
}

TEST_F(CampusProbe, OnlyTheFirstEightOfTenCandidatesAreProbedButAllAreRemembered) {
  std::vector<std::string> candidates;
  for (int i = 1; i <= 10; ++i) candidates.push_back(fmt::format("10.0.0.{}", i));
  const auto [domain, outcome] = probe("campus.test", candidates, {443}, seams());
  EXPECT_EQ(outcome, Outcome::unreachable());
  // The first eight of the ten candidates are connected to.
  EXPECT_EQ(connects_->hosts(), std::set<std::string>(candidates.begin(), candidates.begin() + 8));
  EXPECT_EQ(messages().front(), "[CampusProbe] 探测 campus.test（10 个候选，端口 [443]）");
  EXPECT_EQ(messages().back(),
            "[CampusProbe] campus.test 全部候选不可达（10 个，端口 [443]），保留原域名");

  const std::vector<std::uint16_t> ports = {443};
  EXPECT_TRUE(
      campus_cache_lookup("campus.test", candidates, ports, CampusProbeMode::Probe, clock_()));
  // The cache is keyed by the full list of ten, so even a cache-only lookup with the first eight
  // misses.
  EXPECT_FALSE(campus_cache_lookup("campus.test", std::span(candidates).first(8), ports,
                                   CampusProbeMode::CacheOnly, clock_()));
}

// The probe must return as soon as B accepts, without waiting for A. Counting down afterwards lets
// A's thread finish.
TEST_F(CampusProbe, TheFirstCandidateToAnswerWinsNotTheFirstInTheList) {
  // A hangs until the probe has returned; B answers at once.
  auto release_a = std::make_shared<std::latch>(1);
  auto with = seams();
  with.connect = [release_a](const std::string& host, std::uint16_t) {
    if (host == "10.0.0.1") release_a->wait();
    return true;
  };
  EXPECT_EQ(probe("campus.test", {"10.0.0.1", "10.0.0.2"}, {443}, with).second,
            Outcome::reachable("10.0.0.2"));
  release_a->count_down();
}

// A reachable verdict is fresh below 300 s; an unreachable one is fresh below 60 s.
TEST_F(CampusProbe, CachedVerdictsStayFreshForFiveMinutesOrOneWhenUnreachable) {
  const std::vector<std::string> candidates = {"10.0.0.1", "10.0.0.2"};
  const std::vector<std::uint16_t> ports = {443, 80};
  struct Row {
    std::optional<std::string> verdict;
    CampusClock::duration age;
    bool fresh;
  };
  const std::vector<Row> rows = {
      {"10.0.0.2", 299s, true},
      {"10.0.0.2", 300s, false},
      {std::nullopt, 59s, true},
      {std::nullopt, 60s, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << row.verdict.value_or("unreachable") << " aged "
                 << std::chrono::duration_cast<std::chrono::seconds>(row.age).count());
    // Cleared per row, so each lookup sees only that row's seeded entry.
    clear_campus_probe_cache();
    cache_verdict("campus.test", candidates, ports, row.verdict, row.age);
    const auto fresh =
        campus_cache_lookup("campus.test", candidates, ports, CampusProbeMode::Probe, clock_());
    if (row.fresh) {
      EXPECT_EQ(fresh, Cached(row.verdict));
    } else {
      EXPECT_EQ(fresh, std::nullopt);
    }
    // Cache-only reuses any age and any ports, but never another candidate
    // list (order included).
    EXPECT_EQ(campus_cache_lookup("campus.test", candidates, std::vector<std::uint16_t>{8443},
                                  CampusProbeMode::CacheOnly, clock_() + 24h),
              Cached(row.verdict));
    EXPECT_EQ(campus_cache_lookup("campus.test", std::vector<std::string>{"10.0.0.2", "10.0.0.1"},
                                  ports, CampusProbeMode::CacheOnly, clock_()),
              std::nullopt);
  }
}

// The 24-hour-old verdict is published even though no connect is made. new.test has no cache entry
// and stays unmapped; the log's candidates=2 matches the two domains in the map.
TEST_F(CampusProbe, CacheOnlyConnectsNowhereAndPublishesCachedVerdictsOfAnyAge) {
  set_hosts({{"cached.test", {"10.0.0.1", "10.0.0.2"}}, {"new.test", {"10.0.0.3"}}});
  cache_verdict("cached.test", {"10.0.0.1", "10.0.0.2"}, {8443}, "10.0.0.2", 24h);

  run_campus_probe({}, CampusProbeMode::CacheOnly, std::nullopt, seams());
  EXPECT_EQ(connects_->count(), 0u);
  EXPECT_EQ(engine_resolved_hosts(), (ResolvedHostsMap{{"cached.test", "10.0.0.2"}}));
  EXPECT_EQ(
      messages(),
      (std::vector<std::string>{"[proxy-config] 校园网探测定论更新 resolved=1 candidates=2"}));
}

TEST_F(CampusProbe, NothingToProbeReturnsAtOnce) {
  // Nothing probed here and nothing logged, so the assertions below also cover this call.
  run_campus_probe({}, CampusProbeMode::Probe, std::nullopt, seams());  // no extra hosts
  set_hosts({{"campus.test", {"10.0.0.1"}}});
  // The name with a trailing dot selects nothing, so campus.test is not probed.
  run_campus_probe({}, CampusProbeMode::Probe, std::vector<std::string>{"campus.test."}, seams());
  EXPECT_EQ(connects_->count(), 0u);
  EXPECT_TRUE(messages().empty());

  run_campus_probe({}, CampusProbeMode::Probe, std::vector<std::string>{"campus.test"}, seams());
  EXPECT_EQ(connects_->hosts(), std::set<std::string>{"10.0.0.1"});
}

TEST_F(CampusProbe, EmptyCandidatesOrPortsAreUnreachableWithoutProbingOrCaching) {
  EXPECT_EQ(probe("campus.test", {}, {443}, seams()).second, Outcome::unreachable());
  EXPECT_EQ(probe("campus.test", {"10.0.0.1"}, {}, seams()).second, Outcome::unreachable());
  EXPECT_EQ(connects_->count(), 0u);
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(campus_cache_lookup("campus.test", std::vector<std::string>{},
                                   std::vector<std::uint16_t>{443}, CampusProbeMode::CacheOnly,
                                   clock_()));
}

// The first batch holds four probes: z.test, which a node uses, plus three of the others in any
// order. z.test takes its node's port [443], the rest take the default [443, 80], and d.test waits
// for the second batch.
TEST_F(CampusProbe, DomainsUsedByNodesAreProbedInTheFirstBatch) {
  set_hosts({{"a.test", {"10.0.0.1"}},
             {"b.test", {"10.0.0.2"}},
             {"c.test", {"10.0.0.3"}},
             {"d.test", {"10.0.0.4"}},
             {"z.test", {"10.0.0.26"}}});
  run_campus_probe(std::vector{node_on("z.test", 443)}, CampusProbeMode::Probe, std::nullopt,
                   seams());
  std::vector<std::string> probed;
  for (const log::Event& event : logs_.find("[CampusProbe] 探测 ")) probed.push_back(event.message);
  ASSERT_EQ(probed.size(), 5u);
  EXPECT_EQ(std::set(probed.begin(), probed.begin() + 4),
            (std::set<std::string>{"[CampusProbe] 探测 z.test（1 个候选，端口 [443]）",
                                   "[CampusProbe] 探测 a.test（1 个候选，端口 [443, 80]）",
                                   "[CampusProbe] 探测 b.test（1 个候选，端口 [443, 80]）",
                                   "[CampusProbe] 探测 c.test（1 个候选，端口 [443, 80]）"}));
  EXPECT_EQ(probed[4], "[CampusProbe] 探测 d.test（1 个候选，端口 [443, 80]）");
}

TEST_F(CampusProbe, BatchesAfterTheBudgetReuseTheCacheAndWarnOnce) {
  ExtraHostsMap hosts;
  // Domains d1 to d9 each have one candidate, 10.0.0.i.
  for (int i = 1; i <= 9; ++i) hosts[fmt::format("d{}.test", i)] = {fmt::format("10.0.0.{}", i)};
  set_hosts(hosts);
  // These verdicts are an hour old, stale for a probe, so only the cache-only reuse after the
  // budget runs out can publish them.
  cache_verdict("d5.test", {"10.0.0.5"}, {443, 80}, "10.0.0.5", 1h);
  cache_verdict("d9.test", {"10.0.0.9"}, {443, 80}, "10.0.0.9", 1h);

  // The first batch's four probes all start connecting, then 1.8 s pass.
  auto all_connecting = std::make_shared<std::latch>(4);
  auto with = seams();
  with.connect = [all_connecting, clock = clock_, log = connects_](const std::string& host,
                                                                   std::uint16_t port) mutable {
    {
      std::lock_guard lock(log->mu);
      log->calls.emplace_back(host, port);
    }
    // Each 443 connect waits until all four of the first batch are connecting, then pushes the
    // clock 1.8 s ahead, leaving too little of the pass's budget for another batch. Port 80
    // refuses at once.
    if (port == 443) {
      all_connecting->arrive_and_wait();
      clock.advance_to_at_least(1800ms);
    }
    return port == 443;
  };
  run_campus_probe({}, CampusProbeMode::Probe, std::nullopt, with);

  EXPECT_EQ(connects_->hosts(),
            (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}));
  // d1 to d4 come from the probes and d5 and d9 from the hour-old cache; d6 to d8 stay unmapped.
  EXPECT_EQ(engine_resolved_hosts(), (ResolvedHostsMap{{"d1.test", "10.0.0.1"},
                                                       {"d2.test", "10.0.0.2"},
                                                       {"d3.test", "10.0.0.3"},
                                                       {"d4.test", "10.0.0.4"},
                                                       {"d5.test", "10.0.0.5"},
                                                       {"d9.test", "10.0.0.9"}}));
  EXPECT_EQ(count_of("[EngineManager] 校园网探测总预算用完"), 1u);
  // The warning appears once for the whole pass, with decided=4 counting the first batch.
  EXPECT_EQ(count_of("[EngineManager] 校园网探测总预算用完，剩余域名只沿用已有结论 decided=4"), 1u);
}

TEST_F(CampusProbe, VerdictsForCandidatesOrDomainsRemovedDuringThePassAreDropped) {
  set_hosts({{"a.test", {"10.0.0.1"}}, {"b.test", {"10.0.0.2"}}});
  auto with = seams();
  // The settings change while the probes run, before any probe answers
  // (call_once holds every other probe until the change is made), and only
  // once: connect threads that answer after the pass must not touch the
  // next test's settings.
  with.connect = [changed = std::make_shared<std::once_flag>()](const std::string&, std::uint16_t) {
    std::call_once(*changed, [] { set_engine_extra_hosts({{"a.test", {"10.0.0.9"}}}); });
    return true;
  };
  run_campus_probe({}, CampusProbeMode::Probe, std::nullopt, with);
  EXPECT_TRUE(engine_resolved_hosts().empty());
  EXPECT_EQ(count_of("[proxy-config] 校园网探测定论更新"), 0u);
}

TEST_F(CampusProbe, ThreadsThatCannotStartLeaveTheDomainUndecided) {
  set_hosts({{"campus.test", {"10.0.0.1"}}});
  // One minute old, so still fresh: the next pass publishes it without connecting.
  cache_verdict("campus.test", {"10.0.0.1"}, {443, 80}, "10.0.0.1", 1min);
  run_campus_probe({}, CampusProbeMode::Probe, std::nullopt, seams());  // publishes a choice
  ASSERT_EQ(engine_resolved_hosts().size(), 1u);
  logs_.clear();

  // No probe thread: the domain keeps its published choice.
  auto no_threads = seams();
  // Refusing every thread leaves the domain undecided, and a single message says it keeps its last
  // choice.
  no_threads.start_thread = [](std::move_only_function<void()>) { return std::nullopt; };
  run_campus_probe({}, CampusProbeMode::Probe, std::nullopt, no_threads);
  EXPECT_EQ(engine_resolved_hosts(), (ResolvedHostsMap{{"campus.test", "10.0.0.1"}}));
  EXPECT_EQ(
      messages(),
      (std::vector<std::string>{"[EngineManager] 校园网探测线程异常退出，该域名沿用上次结论"}));

  // One connect thread missing: the others all refusing is no proof that
  // the domain is unreachable, so nothing is cached.
  clear_campus_probe_cache();
  logs_.clear();
  auto one_missing = seams();
  auto starts = std::make_shared<std::atomic<int>>(0);
  one_missing.start_thread = [starts](std::move_only_function<void()> work) {
    // `fetch_add` returns the previous count, so only the second thread start fails and every
    // other one runs.
    return starts->fetch_add(1) == 1 ? std::nullopt : try_start_thread(std::move(work));
  };
  EXPECT_EQ(probe("campus.test", {"10.0.0.1", "10.0.0.2"}, {443}, one_missing).second,
            Outcome::undecided());
  EXPECT_EQ(messages().back(),
            "[CampusProbe] campus.test 探测超预算（2 个候选，端口 [443]），本次不映射也不记缓存");
  EXPECT_FALSE(campus_cache_lookup("campus.test", std::vector<std::string>{"10.0.0.1", "10.0.0.2"},
                                   std::vector<std::uint16_t>{443}, CampusProbeMode::CacheOnly,
                                   clock_()));
}

// 299 ms of budget is below what a probe needs, so it neither connects nor caches and ends
// undecided.
TEST_F(CampusProbe, AProbeWithTooLittleBudgetLeftDoesNotConnect) {
  const auto outcome =
      probe_campus_domain("campus.test", std::vector<std::string>{"10.0.0.1"}, {443},
                          clock_() + 299ms, CampusProbeMode::Probe, seams());
  EXPECT_EQ(outcome.second, Outcome::undecided());
  EXPECT_EQ(connects_->count(), 0u);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"[CampusProbe] campus.test 总预算已用完，本次不探"}));
}

}  // namespace
}  // namespace quelt::engine
