/*
 * Tests three things: fetching nodes from user subscription entries and operator extra sources,
 * serialising a fetch result, and choosing the local proxy that a fetch goes through. The
 * SourceFetchTest fixture builds a core in SetUp. That core's extra-source deadline is read from
 * deadline_ there, so a subclass constructor such as StalledSourceFetch can shorten it first.
 * Fetches hit a local HttpServer, and proxied fetches go to a testing HttpProxy whose port is
 * written into the core's external_proxy_port. The route tests show where the proxy URL comes
 * from: the external port when no engine runs, and the session's mixed port when one does.
 */
#include "core/sources/source_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "core/started_core.h"
#include "platform/json.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;
using testing::HttpServer;

// Collects each node's "name" in list order, with an empty string for a node that has none, so
// assertions compare names and their order but no other field.
std::vector<std::string> names_in(const NodeList& nodes) {
  std::vector<std::string> names;
  for (const json::Value& node : nodes) names.push_back(node.value("name", ""));
  return names;
}

// Members are serialised in the order nodes_json, header_info, node_count. An absent header_info
// is written as null, and header fields left unset come out as zero or empty strings, as download,
// total and the URL fields show in the second row.
TEST(SourceFetchResultJson, MembersInTheirOrder) {
  subscription::SubscriptionHeaderInfo info;
  info.upload = 1;
  info.expire = -1;
  info.profile_update_interval_hours = 12;
  struct Row {
    subscription::SubscriptionFetchResult result;
    std::string json;
  };
  const std::vector<Row> rows = {
      {{.nodes_json = "[]", .node_count = 0, .header_info = std::nullopt},
       R"({"nodes_json":"[]","header_info":null,"node_count":0})"},
      {{.nodes_json = R"([{"name":"a"}])", .node_count = 1, .header_info = info},
       R"({"nodes_json":"[{\"name\":\"a\"}]","header_info":{"upload":1,"download":0,"total":0,)"
       R"("expire":-1,"profile_title":"","profile_update_interval_hours":12,"support_url":"",)"
       R"("profile_web_page_url":""},"node_count":1})"},
  };
  for (const Row& row : rows) EXPECT_EQ(source_fetch_result_json(row.result), row.json);
}

class SourceFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The deadline is read here, after construction, so a derived fixture's constructor can change
    // deadline_ before the core exists.
    core_ = env_.create([this](CoreOptions& options) { options.extra_source_deadline = deadline_; });
    ASSERT_TRUE(core_);
  }

  // A source that answers ends the fetch; this deadline only bounds a hang.
  std::chrono::milliseconds deadline_ = std::chrono::seconds(30);

  // Members are destroyed in reverse order, so core_ goes first, then env_, and the server
  // outlives the core.
  HttpServer server_;
  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

TEST_F(SourceFetchTest, UserEntriesAreReportedInEntryOrder) {
  // The first entry answers last, through the proxy it asked for.
  Answer slow;
  // The body arrives in two chunks 300 ms apart, so this entry finishes after the inline and
  // failing ones, yet its batch still comes first.
  slow.chunks = {"trojan://pw@s.example:443", "#S\n"};
  slow.chunk_delay = std::chrono::milliseconds(300);
  server_.answer("GET", "/slow", slow);
  server_.answer("GET", "/empty", Answer::text(200, "proxies: []\n"));
  // With no engine running, a nonzero external port set next is what a use_proxy_on_fetch entry
  // goes through, as the direct-route test below shows.
  testing::HttpProxy proxy;
  *lock_recover(core_->external_proxy_port, "external_proxy_port") = proxy.port();
  // The cases are as follows. "off" leaves enabled unset and is skipped. "empty" parses to zero
  // nodes. "gone" is not served, so it gets a 404. "big-i" has kind "Inline", which is not taken
  // as inline, so its text is fetched as a URL and fails.
  const std::vector<UserSubEntryFfi> entries = {
      {.id = "slow",
       .url = server_.url("/slow"),
       .name = "Slow",
       .enabled = true,
       .name_prefix = "[u] ",
       .use_proxy_on_fetch = true},
      {.id = "in",
       .url = "trojan://pw@i.example:443#I\n",
       .name = "Inline",
       .enabled = true,
       .dedupe = false,
       .kind = "inline"},
      {.id = "off", .url = server_.url("/off"), .name = "Off"},
      {.id = "empty", .url = server_.url("/empty"), .name = "Empty", .enabled = true},
      {.id = "gone", .url = server_.url("/gone"), .name = "Gone", .enabled = true},
      {.id = "big-i",
       .url = "trojan://pw@j.example:443#J\n",
       .name = "Big",
       .enabled = true,
       .kind = "Inline"},
  };
  testing::LogCapture log;

  const UserSubFetchReport report = fetch_user_sub_entries(*core_, entries);

  // Only entries that yielded nodes make batches, and they come in entry order: the slow remote
  // entry first, then the inline one.
  ASSERT_EQ(report.batches.size(), 2u);
  // dedupe was left unset on the slow entry and reads as true here, while the inline entry's
  // explicit false is kept.
  EXPECT_TRUE(report.batches[0].dedupe);
  // The entry's name_prefix "[u] " is put before the node name "S".
  EXPECT_EQ(names_in(report.batches[0].nodes), std::vector<std::string>{"[u] S"});
  EXPECT_EQ(report.batches[0].nodes[0]["subscription_id"], "slow");
  EXPECT_FALSE(report.batches[1].dedupe);
  EXPECT_EQ(names_in(report.batches[1].nodes), std::vector<std::string>{"I"});
  // Counts are listed for entries whose fetch succeeded, including "empty" with 0. The 404 entry
  // and the mis-kinded entry get none.
  EXPECT_EQ(report.fetched_counts,
            (std::vector<NodeCountUpdate>{{"slow", 1}, {"in", 1}, {"empty", 0}}));
  // A source that fetched but gave no nodes counts as failed alongside the two whose fetch failed,
  // giving failed_sources 3 against fetch_failed 2.
  EXPECT_EQ(report.failed_source_names, (std::vector<std::string>{"Empty", "Gone", "Big"}));
  // The four enabled remote entries plus the inline one make 5; the disabled entry is never
  // attempted.
  EXPECT_EQ(report.attempted, 5u);
  EXPECT_EQ(report.fetch_failed, 2u);
  EXPECT_EQ(report.failed_sources, 3u);

  // Only the entry that asked for a proxy went through it, and it did so with an absolute-form
  // request line.
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET " + server_.url("/slow") + " HTTP/1.1"});
  // sources counts remote fetches only (slow, empty, gone, big-i), of which one uses the proxy.
  EXPECT_TRUE(log.contains("[三方订阅] 并行拉取用户订阅 sources=4 via_proxy=1"));
  // failed_sources=2 is the running count when "gone" is logged, just after "empty", so failures
  // are reported in entry order.
  EXPECT_TRUE(
      log.contains("[三方订阅] 用户条目取节点失败 entry_id=gone inline=false "
                   "error=Network error: HTTP 404 Not Found failed_sources=2"));
  // prefix_len is the byte length of "[u] ", which is 4.
  EXPECT_TRUE(
      log.contains("[三方订阅] 用户条目已就绪 entry_id=slow inline=false fetched=1 kept=1 "
                   "filtered=0 dedupe=true prefix_len=4"));
  // A disabled entry leaves no trace in the log, not even its URL.
  EXPECT_FALSE(log.contains("/off"));
}

TEST_F(SourceFetchTest, AnOperatorSourceSendsItsNamedHeadersWithinTheDeadline) {
  server_.answer("GET", "/op", Answer::text(200, "trojan://pw@o.example:443#O\n"));
  testing::LogCapture log;
  // The header with an empty key is dropped before sending, leaving one header, as headers=1 in
  // the log shows. No proxy is used because none was asked for.
  auto nodes = fetch_extra_source(
      *core_, {.url = server_.url("/op"),
               .headers = {{.key = "X-Op", .value = "1"}, {.key = "", .value = "lost"}}});
  ASSERT_TRUE(nodes.has_value()) << nodes.error();
  EXPECT_EQ(names_in(*nodes), std::vector<std::string>{"O"});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("X-Op"), "1");
  for (const http::HttpHeader& header : requests[0].headers) EXPECT_NE(header.value, "lost");
  EXPECT_TRUE(log.contains("via_proxy=false headers=1 nodes=1"));
}

class StalledSourceFetch : public SourceFetchTest {
 protected:
  // gtest runs the constructor before SetUp, so the 300 ms deadline is already set when the core
  // is created.
  StalledSourceFetch() { deadline_ = std::chrono::milliseconds(300); }
};

TEST_F(StalledSourceFetch, AnOperatorSourceThatNeverAnswersEndsAtTheDeadline) {
  Answer stall;
  stall.stall = true;
  server_.answer("GET", "/stall", stall);
  // The stalled answer never completes, so only the deadline ends the fetch, and the timeout
  // message becomes its error.
  auto stalled = fetch_extra_source(*core_, {.url = server_.url("/stall")});
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), "拉取超时");
  // Ends the held connection in the test body instead of leaving it to the server's destructor,
  // which runs after the core is gone.
  server_.stop();
}

TEST_F(SourceFetchTest, WithoutARunningEngineTheSourceGoesDirect) {
  testing::LogCapture log;
  *lock_recover(core_->external_proxy_port, "external_proxy_port") = 2080;
  // The fixture's core never starts an engine, so the injected external port decides the route. A
  // port of 2080 becomes a loopback HTTP proxy URL, while 0 means a direct fetch with a warning.
  EXPECT_EQ(fetch_proxy_for_source(*core_), "http://127.0.0.1:2080");
  EXPECT_TRUE(log.contains("[三方订阅] 经壳注入的本机端口拉取 port=2080"));

  *lock_recover(core_->external_proxy_port, "external_proxy_port") = 0;
  EXPECT_EQ(fetch_proxy_for_source(*core_), std::nullopt);
  EXPECT_TRUE(log.contains("[三方订阅] useProxyOnFetch 已开启但引擎未运行，本次直连"));
}

class SourceFetchRoute : public core_testing::StartedCoreTest {};

TEST_F(SourceFetchRoute, ARunningEngineLendsItsMixedPort) {
  CoreHandle core = started_core();
  ASSERT_TRUE(core);
  // The port is read from the started engine's session before any change, so the expected URL
  // matches the port the engine listens on.
  const std::uint16_t mixed = lock_recover(core->session, "session")->mixed_port;
  testing::LogCapture log;
  EXPECT_EQ(fetch_proxy_for_source(*core), "http://127.0.0.1:" + std::to_string(mixed));
  EXPECT_TRUE(log.contains("[三方订阅] 经本机混合端口拉取 port=" + std::to_string(mixed)));

  // A zero mixed port on a running engine also means a direct fetch, but it is logged with a
  // different message from the no-engine case.
  lock_recover(core->session, "session")->mixed_port = 0;
  EXPECT_EQ(fetch_proxy_for_source(*core), std::nullopt);
  EXPECT_TRUE(log.contains("[三方订阅] useProxyOnFetch 已开启但混合端口为 0，本次直连"));
}

}  // namespace
}  // namespace quelt
