/*
 * Tests the merging of operator-configured extra subscription sources and user subscription
 * entries into the main node list. Pure helpers are checked directly: source selection by account
 * scope, platform, email and plan, account status from user info, and fetch URL building. Merges
 * run against a core from TestCoreEnv whose cached section and policy the fixture sets.
 * FakeSources stands in for every fetch, records what was asked, and supplies a user-entry report,
 * so counts, failure handling, the conflict strategies and replace mode can be checked.
 */
#include "core/sources/extra_sub_merge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

using std::chrono::system_clock;

// Port and protocol are fixed, so two nodes differ only by name and server.
json::Value node(std::string_view name, std::string_view server) {
  return json::Value{{"name", name}, {"server", server}, {"port", 443}, {"protocol", "ss"}};
}

// A node without a name appears as "".
std::vector<std::string> names_in(std::string_view nodes_json) {
  std::vector<std::string> names;
  const json::Value nodes = *json::parse(nodes_json);
  for (const json::Value& n : nodes) names.push_back(n.value("name", ""));
  return names;
}

// Operator sources answer from a table by URL; every request is recorded.
struct FakeSources {
  // Answers are keyed by the full request URL, and a URL with no answer gets an error.
  std::map<std::string, std::expected<NodeList, std::string>> answers;
  std::vector<std::string> asked;
  // The same report is returned on every call for user entries, whatever entries it is given.
  UserSubFetchReport user_report;
  std::vector<std::string> user_entries_given;

  // Both callbacks capture this, so the FakeSources object must outlive the returned
  // ExtraSourceFetch. The fixture keeps it as a member for that reason.
  ExtraSourceFetch fetch() {
    return {.operator_source =
                [this](const ExtraSourceRequest& request) -> std::expected<NodeList, std::string> {
              asked.push_back(request.url);
              auto found = answers.find(request.url);
              if (found == answers.end()) return std::unexpected(std::string("拉取超时"));
              return found->second;
            },
            .user_entries =
                [this](const std::vector<UserSubEntryFfi>& entries) {
                  for (const auto& e : entries) user_entries_given.push_back(e.id);
                  return user_report;
                }};
  }
};

ExtraSubscriptionSource source(std::string id, bool required = false) {
  return {.id = id, .url = "https://" + id + ".example/s", .required = required};
}

class ExtraMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }
  // Writes the cached section that the merge reads from the core.
  void set_section(ExtraSubscriptionsConfig section) {
    *lock_recover(core_->cached_extra_subs, "cached_extra_subs") = std::move(section);
  }
  // Enables the user policy and writes the JSON to the data-directory file that
  // load_user_subscriptions reads as the user store.
  void set_user_store(std::string_view json) {
    *lock_recover(core_->cached_user_sub_cfg, "cached_user_sub_cfg") =
        UserSubscriptionPolicy{.enabled = true};
    testing::write_text_file(env_.data_dir() / "b41f7c92ae05.d7a1", json);
  }
  // Every merge uses a default AccountStatus.
  ExtraMergeOutcome merge(std::string_view main_json) {
    return merge_extra_subscriptions(*core_, main_json, AccountStatus{}, sources_.fetch());
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
  FakeSources sources_;
};

TEST(ExtraSourceSelected, ScopesPlatformsEmailsAndPlans) {
  const AccountStatus active{.email = "A@x.io", .plan_id = 3, .subscribed = true, .expired = false};
  const AccountStatus lapsed{.email = "", .plan_id = 0, .subscribed = true, .expired = true};
  const AccountStatus none{};
  struct Row {
    std::string what;
    ExtraSubscriptionSource source;
    AccountStatus account;
    bool selected;
  };
  // Each case starts from source("s") and changes one field.
  auto with = [](auto change) {
    ExtraSubscriptionSource s = source("s");
    change(s);
    return s;
  };
  const std::vector<Row> rows = {
      {"blank scope takes the section's all", source("s"), none, true},
      {"active, spelled loosely", with([](auto& s) { s.user_scope = " ACTIVE "; }), active, true},
      {"active misses an expired plan", with([](auto& s) { s.user_scope = "active"; }), lapsed,
       false},
      {"expired", with([](auto& s) { s.user_scope = "expired"; }), lapsed, true},
      {"subscribed", with([](auto& s) { s.user_scope = "subscribed"; }), none, false},
      {"unsubscribed", with([](auto& s) { s.user_scope = "unsubscribed"; }), none, true},
      {"unknown scope", with([](auto& s) { s.user_scope = "vip"; }), active, false},
      {"disabled", with([](auto& s) { s.enabled = false; }), active, false},
      {"blank url", with([](auto& s) { s.url = " "; }), active, false},
      {"other platform", with([](auto& s) { s.platforms = {"windows"}; }), active, false},
      {"linux listed", with([](auto& s) {
         s.platforms = {"android", "linux"};
       }),
       active, true},
      {"e-mail matched loosely", with([](auto& s) { s.emails = {" a@X.io"}; }), active, true},
      {"e-mail not listed", with([](auto& s) { s.emails = {"b@x.io"}; }), active, false},
      {"plan listed", with([](auto& s) {
         s.plan_ids = {1, 3};
       }),
       active, true},
      {"no plan never passes a plan list", with([](auto& s) { s.plan_ids = {1}; }), lapsed, false},
      {"plan not listed", with([](auto& s) { s.plan_ids = {1}; }), active, false},
  };
  // A default section has no plan list, so only each source's own fields decide.
  const ExtraSubscriptionsConfig section;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(extra_source_selected(row.source, section, row.account), row.selected);
  }
  // A section plan list applies to a source that has none of its own, so plan 3 fails against {7}.
  ExtraSubscriptionsConfig plans_only;
  plans_only.plan_ids = {7};
  EXPECT_FALSE(extra_source_selected(source("s"), plans_only, active));
}

TEST(AccountStatusOf, ReadsPlanAndExpiry) {
  // now is fixed, so whether an expiry date is past does not depend on the clock.
  const auto now = system_clock::from_time_t(1'700'000'000);
  struct Row {
    std::string info;
    AccountStatus status;
  };
  // An ISO expiry before now sets expired, and the numeric past expiry leaves it false. A
  // parseable expiry or a numeric plan id sets subscribed. Plan ids given as text or beyond the
  // range read as 0. A date without a time is not read, and a non-object gives the defaults.
  const std::vector<Row> rows = {
      {R"({"email":"e@x.io","expire_time":"2020-01-01T00:00:00Z"})",
       {.email = "e@x.io", .plan_id = 0, .subscribed = true, .expired = true}},
      {R"({"plan_id":3,"expire_time":1600000000})", {.plan_id = 3, .subscribed = true}},
      {R"({"plan_id":"3"})", {.plan_id = 0, .subscribed = false}},
      {R"({"plan_id":null,"expire_time":"2099-01-01 08:00:00+08:00"})", {.subscribed = true}},
      {R"({"plan_id":18446744073709551615})", {.plan_id = 0}},
      {R"({"expire_time":"2020-01-01"})", {}},
      {R"([1])", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.info);
    const AccountStatus got = account_status_of(*json::parse(row.info), now);
    EXPECT_EQ(got.email, row.status.email);
    EXPECT_EQ(got.plan_id, row.status.plan_id);
    EXPECT_EQ(got.subscribed, row.status.subscribed);
    EXPECT_EQ(got.expired, row.status.expired);
  }
}

TEST(ExtraSourceFetchUrl, AppendsTrimmedParams) {
  ExtraSubscriptionSource s = source("s");
  s.url = "https://h/s?t=1";
  // Params are trimmed and blank ones dropped. They are joined with '&' after '?', or after '&'
  // when the URL already has a query.
  s.params = {"a=1", " ", " b=2 "};
  EXPECT_EQ(extra_source_fetch_url(s), "https://h/s?t=1&a=1&b=2");
  s.url = "https://h/s";
  EXPECT_EQ(extra_source_fetch_url(s), "https://h/s?a=1&b=2");
  s.params.clear();
  EXPECT_EQ(extra_source_fetch_url(s), "https://h/s");
}

TEST_F(ExtraMergeTest, ARequiredFailureDropsEveryOperatorNodeAndStopsFetching) {
  ExtraSubscriptionsConfig section;
  section.enabled = true;
  // a fails and b answers. c is required and fails, so d is never asked and b's three nodes are
  // discarded too. failed_count counts a and c, and no names are reported.
  section.sources = {source("a"), source("b"), source("c", true), source("d")};
  set_section(section);
  sources_.answers["https://b.example/s"] =
      NodeList{node("b1", "1"), node("b2", "2"), node("b3", "3")};

  const ExtraMergeOutcome outcome = merge(R"([{"name":"main","server":"m"}])");
  EXPECT_EQ(sources_.asked, (std::vector<std::string>{"https://a.example/s", "https://b.example/s",
                                                      "https://c.example/s"}));
  EXPECT_EQ(names_in(outcome.nodes_json), (std::vector<std::string>{"main"}));
  EXPECT_EQ(outcome.failed_count, 2u);
  EXPECT_EQ(outcome.extra_count, 0u);
  EXPECT_TRUE(outcome.failed_source_names.empty());
  EXPECT_EQ(outcome.primary_count, 1u);
}

TEST_F(ExtraMergeTest, OperatorNodesAreFilteredTaggedAndGiveWayOrWin) {
  ExtraSubscriptionsConfig section;
  section.enabled = true;
  // keepExtra lets the operator node "same", whose server, port and protocol match the main node,
  // replace "main". The first node is filtered out by its name, and the kept nodes carry their
  // source's id.
  section.conflict_strategy = "keepExtra";
  section.sources = {source("a")};
  set_section(section);
  sources_.answers["https://a.example/s"] =
      NodeList{node("剩余流量 3G", "x"), node("same", "m"), node("new", "n")};

  const ExtraMergeOutcome outcome =
      merge(R"([{"name":"main","server":"m","port":443,"protocol":"ss"}])");
  EXPECT_EQ(names_in(outcome.nodes_json), (std::vector<std::string>{"same", "new"}));
  EXPECT_EQ((*json::parse(outcome.nodes_json))[0]["subscription_id"], "a");
  EXPECT_EQ(outcome.extra_count, 2u);

  // Without dedupe, two identical nodes of one source under a taken name:
  // the tag, then the tag and a counter.
  section.conflict_strategy = "keepPrimary";
  section.dedupe = false;
  set_section(section);
  sources_.answers["https://a.example/s"] = NodeList{node("main", "m"), node("main", "m")};
  const ExtraMergeOutcome clashed = merge(R"([{"name":"main","server":"m"}])");
  const std::vector<std::string> names = names_in(clashed.nodes_json);
  ASSERT_EQ(names.size(), 3u);
  // The size check means a 4-character tag follows "main-". The tag's content is not fixed by this
  // test.
  EXPECT_TRUE(names[1].size() == 9 && names[1].starts_with("main-")) << names[1];
  EXPECT_EQ(names[2], names[1] + "-2");
}

TEST_F(ExtraMergeTest, ReplaceModeWhoseEntriesAllFailReturnsTheMainTextAsGiven) {
  // Both entries fail, so the main text comes back byte for byte. It is never parsed, even though
  // it is not valid JSON. The entries are handed over in store order.
  set_user_store(R"({"strategy":"replaceAll","entries":[)"
                 R"({"id":"u1","url":"https://u1","name":"one","enabled":true},)"
                 R"({"id":"u2","url":"https://u2","name":"two","enabled":true}]})");
  sources_.user_report = {.failed_source_names = {"one", "two"},
                          .attempted = 2,
                          .fetch_failed = 2,
                          .failed_sources = 2};
  const std::string main_text = R"( [{"name":"m"}, oops )";
  const ExtraMergeOutcome outcome = merge(main_text);
  EXPECT_EQ(outcome.nodes_json, main_text);
  EXPECT_FALSE(outcome.replace_all);
  EXPECT_EQ(outcome.failed_count, 2u);
  EXPECT_EQ(outcome.failed_source_names, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(sources_.user_entries_given, (std::vector<std::string>{"u1", "u2"}));
}

TEST_F(ExtraMergeTest, ReplaceModeReplacesTheMainListAndRecordsCounts) {
  set_user_store(R"({"strategy":"replaceAll","entries":[)"
                 R"({"id":"u1","url":"https://u1","name":"one","enabled":true},)"
                 R"({"id":"u2","url":"https://u2","name":"two","enabled":true}]})");
  json::Value user_node = node("u", "u");
  user_node["subscription_id"] = "u1";
  // The batch has two identical nodes with dedupe on, so one "u" replaces the main list.
  // user_count is 2, and the stored node count for u1 is 1.
  sources_.user_report = {.batches = {{.dedupe = true, .nodes = {user_node, user_node}}},
                          .fetched_counts = {{.id = "u1", .count = 2}, {.id = "u2", .count = 0}},
                          .failed_source_names = {"two"},
                          .attempted = 2,
                          .fetch_failed = 0,
                          .failed_sources = 1};
  const ExtraMergeOutcome outcome = merge(R"([{"name":"main"}])");
  EXPECT_TRUE(outcome.replace_all);
  EXPECT_FALSE(outcome.replace_all_empty);
  EXPECT_EQ(names_in(outcome.nodes_json), (std::vector<std::string>{"u"}));
  EXPECT_EQ(outcome.user_count, 2u);
  const UserSubEnvelope store = load_user_subscriptions(core_->data_dir());
  EXPECT_EQ(store.content.entries[0].node_count, 1u);
  EXPECT_EQ(store.content.entries[1].node_count, 0u);

  // Fetched, but no user node: an empty list.
  sources_.user_report = {.fetched_counts = {{.id = "u1", .count = 0}},
                          .failed_source_names = {"one"},
                          .attempted = 1,
                          .failed_sources = 1};
  const ExtraMergeOutcome empty = merge(R"([{"name":"main"}])");
  EXPECT_EQ(empty.nodes_json, "[]");
  EXPECT_TRUE(empty.replace_all);
  EXPECT_TRUE(empty.replace_all_empty);
}

TEST_F(ExtraMergeTest, EverythingOffReserialisesTheMainNodesWithoutAsking) {
  testing::LogCapture log;
  // With no extra section and no user policy enabled, no fetch is made. The main list is only
  // re-serialised compactly, and a log line notes that the scope check was skipped.
  const ExtraMergeOutcome outcome =
      merge_scope_by_account(*core_, R"([ {"name":"m"} ])", R"({"token":"t"})", sources_.fetch());
  EXPECT_EQ(outcome.nodes_json, R"([{"name":"m"}])");
  EXPECT_TRUE(sources_.asked.empty());
  EXPECT_TRUE(sources_.user_entries_given.empty());
  EXPECT_TRUE(log.contains("跳过作用域判定"));
}

}  // namespace
}  // namespace quelt
