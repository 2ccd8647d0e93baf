/*
 * Checks the command that fetches the subscription from the panel and caches its nodes in the CLI
 * config. Each test seeds an account, sets up the panel or other HTTP servers, runs the fetch, and
 * reads back the stored config. Failures leave an earlier cache in place, and the error message
 * then says it was kept. A refused login also drops the stored session. The OtherPanelKinds
 * fixture points the settings and session at another kind of panel, so the same fetch runs through
 * that panel's API.
 */
#include "cli/commands/fetch_nodes_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_fixture.h"
#include "cli/cached_nodes.h"
#include "panel/panel_type.h"
#include "support/dead_port.h"
#include "support/log_capture.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

// Returns an empty list when nothing is cached or the cache does not parse, so a test compares
// lists without extra checks.
std::vector<std::string> cached_names(const std::string& data_dir) {
  std::vector<std::string> names;
  const CliConfig stored = CliConfig::load(data_dir);
  if (!stored.nodes_json) return names;
  auto nodes = parse_cached_nodes(*stored.nodes_json);
  if (!nodes) return names;
  for (const json::Value& node : *nodes) names.push_back(node_display_name(node));
  return names;
}

class FetchNodesCommandTest : public AccountFixture {
 protected:
  Printed fetch(const std::string& session) {
    return printed_by([&] { fetch_and_cache_nodes(*core_, data_dir(), settings_, session); });
  }
};

TEST_F(FetchNodesCommandTest, CachesThePanelsNodes) {
  config_.session_json = session_json();
  // The selected node names none of the fetched nodes, yet the fetch must leave it as it is.
  config_.selected_node = "gone";
  seed();
  testing::LogCapture logs;

  const Printed printed = fetch(session_json());

  EXPECT_EQ(printed.out, "  ✅ 获取到 3 个节点\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(cached_names(data_dir()), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(CliConfig::load(data_dir()).selected_node, "gone");
  EXPECT_TRUE(logs.contains("INFO quelt_cli::commands: [订阅] 解析完成, 3个节点"));
  for (const std::string& line : logs.lines()) {
    // No log line may contain the session token.
    EXPECT_EQ(line.find(testing::PanelStandIn::kToken), std::string::npos) << line;
  }
}

// A cache that could not be written is no fetch: the commands that read it
// would find no nodes (or the old ones), so the count is not announced.
TEST_F(FetchNodesCommandTest, ACacheTheStoreCannotKeepIsSaidWithTheReason) {
  struct Row {
    std::optional<std::string> cached;
    std::string_view kept;
  };
  for (const Row& row :
       {Row{std::nullopt, ""}, Row{R"([{"name":"old"}])", "（已保留上次的节点）"}}) {
    SCOPED_TRACE(row.cached.value_or("nothing cached"));
    config_.session_json = session_json();
    config_.nodes_json = row.cached;
    seed();
    testing::LogCapture logs;

    std::string reason;
    const Printed printed = [&] {
      // The directory is read-only only inside this lambda, so the config can be loaded again
      // after the fetch returns.
      testing::UnwritableDir read_only(data_dir());
      reason = read_only.reason();
      return fetch(session_json());
    }();
    // An empty reason would make the expected messages below match without testing anything.
    ASSERT_FALSE(reason.empty());

    // The error names the config file path and the reason it could not be written.
    const std::string failure = cli_config_path(data_dir()).string() + ": " + reason;
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "  ❌ 节点缓存保存失败: " + failure + std::string(row.kept) + "\n");
    // The cache is unchanged: still absent in the first row, and still the old node in the second.
    EXPECT_EQ(CliConfig::load(data_dir()).nodes_json, row.cached);
    EXPECT_TRUE(logs.contains("ERROR quelt_cli::commands: [订阅] 节点缓存保存失败: " + failure));
    EXPECT_FALSE(logs.contains("[订阅] 节点缓存已保存"));
  }
}

TEST_F(FetchNodesCommandTest, ARefusedSessionIsDroppedAndTheCacheKept) {
  config_.session_json = session_json();
  config_.nodes_json = R"([{"name":"old"}])";
  seed();
  // The panel now rejects the stored token, so the fetch fails at the login.
  panel_.revoke_logins();

  const Printed printed = fetch(session_json());

  EXPECT_EQ(printed.out, "");
  // The notice asking the user to log in again comes before the fetch failure itself.
  EXPECT_TRUE(printed.err.starts_with("  登录已失效，请重新登录\n  ❌ 订阅拉取失败: "))
      << printed.err;
  EXPECT_TRUE(printed.err.ends_with("（已保留上次的节点）\n")) << printed.err;
  const CliConfig stored = CliConfig::load(data_dir());
  // The refused session is removed from the stored config, while the node cache stays.
  EXPECT_FALSE(stored.session_json.has_value());
  EXPECT_EQ(stored.nodes_json, R"([{"name":"old"}])");
}

TEST_F(FetchNodesCommandTest, AnEmptySubscriptionKeepsTheCache) {
  config_.session_json = session_json();
  config_.nodes_json = R"([{"name":"old"}])";
  seed();
  // The panel answers with no nodes, which counts as a failed fetch and not as an empty cache.
  panel_.set_nodes({});

  const Printed printed = fetch(session_json());

  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "  ❌ 订阅拉取失败: 订阅内容为空（已保留上次的节点）\n");
  EXPECT_EQ(CliConfig::load(data_dir()).nodes_json, R"([{"name":"old"}])");
}

TEST_F(FetchNodesCommandTest, AnUnreachablePanelIsNamedAsTheCause) {
  const testing::DeadPort dead;
  // The port of a DeadPort is used as a closed port, so any connection to it fails.
  const std::uint16_t closed = dead.port();
  const std::string panel = "http://127.0.0.1:" + std::to_string(closed);
  settings_.primary_api_url = panel;
  // Both the primary URL and the URL list point at the closed port, so no other address can serve
  // the fetch.
  settings_.api_settings.urls = {ApiUrlEntry{.url = panel}};
  const std::string session = session_to_json({.token = std::string(testing::PanelStandIn::kToken),
                                               .panel_url = panel,
                                               .panel_type = panel::PanelType::V2Board});
  config_.session_json = session;
  config_.nodes_json = R"([{"name":"old"}])";
  seed();

  const Printed printed = fetch(session);

  // The error names the host and port that could not be reached.
  EXPECT_EQ(printed.err, "  ❌ 订阅拉取失败: 无法连接服务器 (127.0.0.1:" + std::to_string(closed) +
                             ")（已保留上次的节点）\n");
  EXPECT_EQ(CliConfig::load(data_dir()).nodes_json, R"([{"name":"old"}])");
}

TEST_F(FetchNodesCommandTest, NothingCachedIsNotSaidToBeKept) {
  for (const char* cached : {"", "[]"}) {
    SCOPED_TRACE(cached);
    config_.session_json = session_json();
    // An empty string leaves the seeded cache untouched, while "[]" stores an empty array. Neither
    // one may be reported as kept.
    if (*cached != '\0') config_.nodes_json = cached;
    seed();
    panel_.set_nodes({});
    EXPECT_EQ(fetch(session_json()).err, "  ❌ 订阅拉取失败: 订阅内容为空\n");
  }
}

// The panel's account data explains an empty subscription. Each kind of
// panel gives it its own way; the core reads it into one user-info record.
TEST_F(FetchNodesCommandTest, AnExpiredV2BoardAccountSaysSo) {
  config_.session_json = session_json();
  seed();
  // The account reports an expired subscription. This explains the empty subscription better than
  // the generic empty-content message.
  panel_.set_account(testing::StandInAccount::Expired);
  testing::LogCapture logs;

  const Printed printed = fetch(session_json());

  EXPECT_EQ(printed.err, "  ❌ 订阅拉取失败: 订阅已过期\n");
  // Nothing was cached before, and nothing is cached after the failure.
  EXPECT_FALSE(CliConfig::load(data_dir()).nodes_json.has_value());
  // The account state is logged as a warning, next to the message the user sees.
  EXPECT_TRUE(logs.contains("WARN quelt_cli::commands: [订阅] 账户数据显示: sub_expired"));
}

TEST_F(FetchNodesCommandTest, AUsedUpV2BoardAccountSaysSoAndKeepsTheCache) {
  config_.session_json = session_json();
  config_.nodes_json = R"([{"name":"old"}])";
  seed();
  // Used-up traffic gets its own message, and the earlier cache is kept.
  panel_.set_account(testing::StandInAccount::TrafficUsedUp);

  EXPECT_EQ(fetch(session_json()).err, "  ❌ 订阅拉取失败: 订阅流量已用尽（已保留上次的节点）\n");
}

class OtherPanelKinds : public FetchNodesCommandTest {
 protected:
  // Logs in to `panel` as the stored session of `type` and fetches.
  std::string fetch_from(const testing::HttpServer& panel, panel::PanelType type,
                         std::string token) {
    // Both settings and the stored session must name the same URL and panel type, or the fetch
    // would go elsewhere.
    const std::string url = panel.url("");
    settings_.primary_api_url = url;
    settings_.panel_type = std::string(panel::to_string(type));
    settings_.api_settings.urls = {ApiUrlEntry{.url = url}};
    const std::string session =
        session_to_json({.token = std::move(token), .panel_url = url, .panel_type = type});
    config_.session_json = session;
    seed();
    return fetch(session).err;
  }
};

TEST_F(OtherPanelKinds, AnExpiredSSPanelAccountSaysSo) {
  testing::HttpServer sspanel;
  // The expiry date lies in the past, and the subscription link returns an empty body.
  sspanel.answer(
      "GET", "/getuserinfo",
      testing::Answer::text(
          200, R"({"ret":1,"info":{"ssrSubToken":"subtoken","user":{"email":"alice@example.com",)"
               R"("class":1,"transfer_enable":100,"u":0,"d":1,)"
               R"("class_expire":"2001-01-01 00:00:00"},"subInfo":{"link":")" +
                   sspanel.url("/link/subtoken") + R"("}}})"));
  sspanel.answer("GET", "/link/subtoken", testing::Answer::text(200, ""));

  EXPECT_EQ(fetch_from(sspanel, panel::PanelType::SSPanelMetron, "PHPSESSID=sspanel-session"),
            "  ❌ 订阅拉取失败: 订阅已过期\n");
}

TEST_F(OtherPanelKinds, AUsedUpPPanelAccountSaysSo) {
  testing::HttpServer ppanel;
  ppanel.answer("GET", "/v1/common/site/config",
                testing::Answer::text(200, R"({"code":200,"data":{"subscribe":{}}})"));
  ppanel.answer("GET", "/v1/public/user/subscribe",
                testing::Answer::text(200, R"({"code":0,"data":{"list":[{"token":"subtoken",)"
                                           R"("upload":60,"download":40,"traffic":100,)"
                                           R"("expire_time":4102444800,)"
                                           R"("subscribe":{"id":1,"name":"Pro"}}]}})"));
  ppanel.answer("GET", "/v1/public/user/info",
                testing::Answer::text(200, R"({"code":0,"data":{"id":9}})"));
  // An empty subscription body makes the fetch fail, and the account data then explains why.
  ppanel.answer("GET", "/v1/subscribe/config", testing::Answer::text(200, ""));

  EXPECT_EQ(fetch_from(ppanel, panel::PanelType::PPanel, "ppanel-token"),
            "  ❌ 订阅拉取失败: 订阅流量已用尽\n");
}

TEST_F(FetchNodesCommandTest, ReplaceAllWithoutUserNodesEmptiesTheCache) {
  testing::HttpServer sources;
  sources.answer("GET", "/empty", testing::Answer::text(200, "proxies: []\n"));
  *lock_recover(core_->cached_user_sub_cfg, "cached_user_sub_cfg") =
      UserSubscriptionPolicy{.enabled = true};
  // The replaceAll strategy has one source whose proxies list is empty. No user node replaces the
  // panel's nodes.
  testing::write_text_file(env_.data_dir() / "b41f7c92ae05.d7a1",
                           R"({"strategy":"replaceAll","entries":[{"id":"u","url":")" +
                               sources.url("/empty") + R"(","name":"mine","enabled":true}]})");
  config_.nodes_json = R"([{"name":"old"}])";
  seed();

  const Printed printed = fetch(session_json());

  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "  ❌ 已选择完全替代，但自建订阅均不可用，请检查订阅地址\n");
  // The old cache is replaced by an empty array, not kept as in the panel failures.
  EXPECT_EQ(CliConfig::load(data_dir()).nodes_json, "[]");
}

}  // namespace
}  // namespace quelt::cli
