#include "core/groups/proxy_group_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/groups/group_data_cache.h"
#include "core/groups/group_selection_replay.h"
#include "core/groups/group_state_fixture.h"
#include "core/groups/manual_clock.h"
#include "platform/json.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt::core_testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> names_of(const ProxyGroupSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const ProxyGroupUi& group : snapshot.groups) names.push_back(group.name);
  return names;
}

// On a missing name this records a non-fatal failure and returns a static default group. The later
// field checks then compare against defaults instead of reading a dangling reference.
const ProxyGroupUi& group_named(const ProxyGroupSnapshot& snapshot, std::string_view name) {
  static const ProxyGroupUi kNone;
  for (const ProxyGroupUi& group : snapshot.groups) {
    if (group.name == name) return group;
  }
  ADD_FAILURE() << "no group " << name;
  return kNone;
}

// Two selectors differ only in case. Their members include built-ins, internal names and the
// number 7. The histories hold a nonzero last delay, a zero delay and no entries.
constexpr const char* kDocument = R"({"proxies":{
  "proxy":{"type":"Selector","now":"n1","all":["n1","GLOBAL","REJECT","DIRECT","CUSTOM-EXIT-NODE","PreProxy-a","n2",7],
           "history":[{"delay":5},{"delay":120}]},
  "PROXY":{"type":"Selector","now":"n1","all":["n1","n2"],"history":[{"delay":0}]},
  "fb":{"type":"Fallback","all":["n1"]},
  "auto":{"type":"URLTest","all":["n2"],"history":[]},
  "GLOBAL":{"type":"Selector","all":["DIRECT","PROXY"]},
  "n1":{"type":"Shadowsocks"},"n2":{"type":"Vmess"},"DIRECT":{"type":"Direct"}}})";

TEST(ProxyGroupSnapshotBuild, OrdersGroupsAndFiltersMembers) {
  const ProxyGroupSnapshot snapshot = build_live_snapshot(*json::parse(kDocument));
  EXPECT_EQ(snapshot.source, ProxyGroupSource::Live);
  EXPECT_EQ(snapshot.main_group, "PROXY");
  // auto (order 0) comes first, then the three groups at order 100, then fb at 200.
  EXPECT_EQ(names_of(snapshot),
            (std::vector<std::string>{"auto", "GLOBAL", "PROXY", "proxy", "fb"}));

  const ProxyGroupUi& lower = group_named(snapshot, "proxy");
  // GLOBAL, REJECT, CUSTOM-EXIT-NODE, PreProxy-a and the non-string 7 are filtered out. DIRECT
  // stays, matching its built-in but not hidden status.
  EXPECT_EQ(lower.all, (std::vector<std::string>{"n1", "DIRECT", "n2"}));
  // The latency is taken from the last history entry (120), not the first (5).
  EXPECT_EQ(lower.now_latency_ms, 120);
  EXPECT_FALSE(lower.is_main);
  EXPECT_EQ(lower.label_key, "group_label_main");  // an alias of the main group

  const ProxyGroupUi& main = group_named(snapshot, "PROXY");
  EXPECT_TRUE(main.is_main);
  EXPECT_EQ(main.now_latency_ms, std::nullopt);  // a delay of 0 is no result
  EXPECT_EQ(main.display_order, 100);
  EXPECT_EQ(group_named(snapshot, "GLOBAL").is_builtin, true);
  EXPECT_EQ(group_named(snapshot, "GLOBAL").label_key, "group_label_global");
  EXPECT_EQ(group_named(snapshot, "auto").display_order, 0);
  EXPECT_EQ(group_named(snapshot, "fb").display_order, 200);
  // fb has no "now" field, so it reads as an empty string.
  EXPECT_EQ(group_named(snapshot, "fb").now, "");

  // A document without a proxies object yields no groups.
  EXPECT_TRUE(build_live_snapshot(*json::parse(R"({"version":1})")).groups.empty());
}

TEST(ProxyGroupSnapshotBuild, SavedChoicesMarkOnlyListedMembers) {
  std::vector<ProxyGroupUi> groups = {
      {.name = "🚀 节点选择", .now = "a", .all = {"a", "b"}},
      {.name = "media", .now = "a", .all = {"a", "b"}},
      {.name = "other", .now = "a", .all = {"a", "b"}},
  };
  // The choice saved under "PROXY" reaches the emoji-named alias. media's saved "gone" is not
  // among its members and is ignored. other has no saved choice.
  mark_user_selected_groups(groups, {{"PROXY", "b"}, {"media", "gone"}});
  EXPECT_EQ(groups[0].now, "b");  // the alias takes the choice saved under "PROXY"
  EXPECT_TRUE(groups[0].is_user_selected);
  EXPECT_EQ(groups[1].now, "a");
  EXPECT_FALSE(groups[1].is_user_selected);
  EXPECT_FALSE(groups[2].is_user_selected);
}

TEST_F(GroupStateTest, ListsTheStandInsGroupsAndSavesThem) {
  auto engine = start_stand_in();
  ASSERT_TRUE(engine);
  CoreHandle core = core_on_port(stand_in_port_);
  write_store({{"PROXY", "n2"}});

  auto snapshot = list_proxy_groups(*core);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->source, ProxyGroupSource::Live);
  EXPECT_EQ(snapshot->main_group, "🚀 节点选择");
  EXPECT_EQ(names_of(*snapshot), (std::vector<std::string>{"auto", "GLOBAL", "PreProxy-x",
                                                           "Streaming", "🚀 节点选择", "backup"}));
  const ProxyGroupUi& main = group_named(*snapshot, "🚀 节点选择");
  EXPECT_EQ(main.all, (std::vector<std::string>{"n1", "n2", "DIRECT"}));
  EXPECT_EQ(main.now, "n2");
  EXPECT_TRUE(main.is_user_selected);
  EXPECT_EQ(main.icon, "🚀");

  // The file holds the list as the engine gave it, without the saved choice.
  auto saved = load_group_data_cache(*core);
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->size(), snapshot->groups.size());
  // Index 4 is the main group in the order above. The file keeps the engine's n1 and no
  // user-selected flag.
  EXPECT_EQ((*saved)[4].now, "n1");
  EXPECT_FALSE((*saved)[4].is_user_selected);
  // The file must be readable and writable by the owner only.
  EXPECT_EQ(std::filesystem::status(group_data_cache_path(*core)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(GroupStateTest, BurstCacheAnswersWithinItsWindowOnly) {
  testing::HttpServer api;
  api.answer("GET", "/proxies", testing::Answer::text(200, kDocument));
  // With no step, reading this clock never moves it, so only advance changes the time.
  ManualClock clock;
  CoreHandle core = core_on_port(api.port(), [&](CoreOptions& options) {
    options.engine_clocks.monotonic_now = clock.reader();
  });

  ASSERT_TRUE(list_proxy_groups(*core).has_value());
  // At 199 ms the second call is answered without a request, yet the source still reads Live.
  clock.advance(199ms);
  auto again = list_proxy_groups(*core);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->source, ProxyGroupSource::Live);
  EXPECT_EQ(api.requests().size(), 1u);
  // At 200 ms after the first fetch the burst window has closed and a second request is made.
  clock.advance(1ms);
  ASSERT_TRUE(list_proxy_groups(*core).has_value());
  EXPECT_EQ(api.requests().size(), 2u);
}

// Nothing listens on the port and no file exists, so the result is an Empty snapshot rather than
// an error.
TEST_F(GroupStateTest, FallsBackToTheFileThenToNothing) {
  const testing::DeadPort nothing_listens;
  CoreHandle core = core_on_port(nothing_listens.port());
  testing::LogCapture log;
  auto empty = list_proxy_groups(*core);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->source, ProxyGroupSource::Empty);
  EXPECT_TRUE(log.contains("⚠ 无 live 也无 cache，返回空快照"));

  // A plain file from an older build: stale label keys and flags are
  // recomputed, the saved choice applied.
  const std::vector<ProxyGroupUi> old = {{.name = "GLOBAL",
                                          .group_type = "Selector",
                                          .all = {"DIRECT"},
                                          .display_order = 100,
                                          .label_key = "stale"},
                                         {.name = "PROXY",
                                          .group_type = "Selector",
                                          .now = "a",
                                          .all = {"a", "b"},
                                          .is_main = true,
                                          .display_order = 100}};
  // The file is written as plain JSON from proxy_groups_to_json and is still accepted as a cache.
  testing::write_text_file(group_data_cache_path(*core), proxy_groups_to_json(old));
  write_store({{"PROXY", "b"}});
  auto cached = list_proxy_groups(*core);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->source, ProxyGroupSource::Cache);
  EXPECT_EQ(cached->main_group, "PROXY");
  // The stale label key is replaced and is_builtin is set even though the file never held it.
  EXPECT_EQ(cached->groups[0].label_key, "group_label_global");
  EXPECT_TRUE(cached->groups[0].is_builtin);
  EXPECT_EQ(cached->groups[1].now, "b");
  EXPECT_TRUE(cached->groups[1].is_user_selected);
}

// Another program answers on the recorded port (our engine moved off it):
// it is not asked, and its groups never replace the cache or the choices.
TEST_F(GroupStateTest, AListenerThatIsNotOurEngineIsNotAskedAndTheCacheAnswers) {
  testing::HttpServer other;
  other.answer("GET", "/proxies", testing::Answer::text(200, kDocument));
  // The core gets no group_state, and its session's api_port is pointed at the other server.
  CoreHandle core = make_core([](CoreOptions& options) { options.group_state = nullptr; });
  lock_recover(core->session, "session")->api_port = other.port();
  const std::vector<ProxyGroupUi> ours = {
      {.name = "PROXY", .group_type = "Selector", .now = "a", .all = {"a", "b"}, .is_main = true}};
  testing::write_text_file(group_data_cache_path(*core), proxy_groups_to_json(ours));
  write_store({{"PROXY", "b"}});

  auto snapshot = list_proxy_groups(*core);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->source, ProxyGroupSource::Cache);
  EXPECT_EQ(names_of(*snapshot), std::vector<std::string>{"PROXY"});
  // Cleanup removes no saved choice. The store, the file and the other server's request log are
  // all left unchanged.
  EXPECT_EQ(cleanup_group_selections(*core), 0u);
  EXPECT_EQ(stored(), (GroupSelections{{"PROXY", "b"}}));
  EXPECT_EQ(testing::read_text_file(group_data_cache_path(*core)), proxy_groups_to_json(ours));
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(GroupStateTest, CacheFileUnderAnotherKeyIsDeleted) {
  const testing::DeadPort nothing_listens;
  CoreHandle core = core_on_port(nothing_listens.port());
  // The file cannot be read under the current storage key. It is deleted, and the result falls
  // through to Empty.
  testing::write_text_file(group_data_cache_path(*core), "QUJDREVGR0g=");
  auto snapshot = list_proxy_groups(*core);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->source, ProxyGroupSource::Empty);
  EXPECT_FALSE(std::filesystem::exists(group_data_cache_path(*core)));
}

TEST_F(GroupStateTest, PoisonedSessionFailsUnlessTheBurstCacheIsFresh) {
  const testing::DeadPort nothing_listens;
  CoreHandle core = core_on_port(nothing_listens.port());
  // Throwing while the lock_plain guard is held poisons the session lock.
  try {
    auto held = core->session.lock_plain();
    throw 1;
  } catch (int) {
  }
  auto failed = list_proxy_groups(*core);
  ASSERT_FALSE(failed.has_value());
  // With the lock poisoned and no burst entry, the call fails with the lock error instead of
  // falling back to the file.
  EXPECT_EQ(failed.error().code, "internal_lock_poisoned");

  // A freshly stored burst snapshot answers without touching the poisoned session.
  store_burst_cache(*core, build_live_snapshot(*json::parse(kDocument)));
  EXPECT_TRUE(list_proxy_groups(*core).has_value());
}

}  // namespace
}  // namespace quelt::core_testing
