/*
 * Checks run_with_resilience, which runs one panel call and picks where it goes. It can rotate
 * through the core's API endpoints, and it can choose between going direct and going through the
 * pre-proxy hop. The fixture's route() passes a callback that records each attempt's base URL and
 * proxy and then answers from a script. The tests set up endpoints and pre-proxy config through
 * the core, run route(), and then check the attempts, the log lines, the endpoint state and the
 * hop's failure count. Between table rows they call pre().report_success() so that each row starts
 * with a count of zero.
 */
#include "core/session/panel_routing.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/core_fixture.h"
#include "core/quelt_core.h"
#include "core/session/panel_user_info.h"
#include "core/session/session.h"
#include "resilience/pre_proxy_manager.h"
#include "support/http_proxy.h"
#include "support/http_server.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using testing::Answer;

TEST(IsRedirectError, ReadsTheStatusStrictly) {
  struct Row {
    CoreError error;
    bool redirect;
  };
  const auto status = [](std::string text) {
    return CoreError::with_params("net_http_status", {std::move(text)});
  };
  // The status text must be an integer from 300 to 399. A leading "+" and leading zeros are
  // accepted. A trailing blank, a "-" sign, an empty text and a lone "+" are not, and neither is
  // 65837. A net_http_status with no parameter is not a redirect, and neither is another code that
  // carries "302".
  const Row rows[] = {
      {status("302"), true},  {status("+302"), true}, {status("0302"), true},
      {status("300"), true},  {status("399"), true},  {status("302 "), false},
      {status("299"), false}, {status("400"), false}, {status(""), false},
      {status("+"), false},   {status("-302"), false}, {status("65837"), false},
      {CoreError::from_code("net_http_status"), false},
      {CoreError::from_code("net_redirect_loop"), true},
      {CoreError::with_params("net_error", {"302"}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(to_string(row.error));
    EXPECT_EQ(is_redirect_error(row.error), row.redirect);
  }
}

constexpr std::string_view kPanel = "https://panel.example";

class PanelRouting : public ::testing::Test {
 protected:
  struct Call {
    std::string url;
    std::optional<std::string> proxy;
    bool operator==(const Call&) const = default;
  };

  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }

  resilience::PreProxyManager& pre() { return core_->pre_proxy_manager(); }
  void enable_pre_proxy(bool forced, bool integrated) {
    // The config holds one node. Marking the hop as integrated with the local HttpProxy's port
    // sends proxied calls through proxy_, where they can be seen.
    ASSERT_TRUE(pre().apply_config(
        std::string(R"({"enabled":true,"forced":)") + (forced ? "true" : "false") +
        R"(,"nodes":[{"name":"n1","type":"ss","server":"127.0.0.1","port":1,)"
        R"("cipher":"aes-128-gcm","password":"p"}]})"));
    if (integrated) pre().mark_integrated(proxy_.port());
  }
  void set_endpoints(std::vector<std::string> endpoints, std::optional<std::string> current) {
    auto state = lock_recover(core_->api_endpoints, "api_endpoints");
    state->endpoints = std::move(endpoints);
    state->current = std::move(current);
  }
  ApiEndpointState endpoints() { return *lock_recover(core_->api_endpoints, "api_endpoints"); }
  std::optional<std::string> proxy_url() const { return proxy_.url(); }

  // The answers of successive requests; the last one repeats.
  void script(std::vector<std::expected<int, CoreError>> answers) {
    script_.assign(answers.begin(), answers.end());
  }
  std::expected<int, CoreError> route(std::string_view url = kPanel,
                                      std::string_view type = "v2board") {
    return run_with_resilience<int>(
        *core_, url, type, [this](const panel::PanelClient& client) -> std::expected<int, CoreError> {
          const auto& v2board = std::get<panel::V2BoardClient>(client.variant());
          calls_.push_back({v2board.base_url(), v2board.proxy()});
          // An empty script answers 1 every time. Otherwise the front answer is used, and it is
          // popped only while more than one remains, so the last answer repeats.
          if (script_.empty()) return 1;
          auto answer = script_.front();
          if (script_.size() > 1) script_.pop_front();
          return answer;
        });
  }
  static CoreError error(std::string code) { return CoreError::from_code(code); }

  core_testing::TestCoreEnv env_;
  testing::HttpProxy proxy_;
  CoreHandle core_;
  std::deque<std::expected<int, CoreError>> script_;
  std::vector<Call> calls_;
};

TEST_F(PanelRouting, WithoutEndpointsTheGivenUrlBecomesCurrent) {
  // With no endpoint list, one attempt is made, and the given URL is stored as current even though
  // the call failed.
  script({std::unexpected(error("net_timeout"))});
  EXPECT_EQ(route(), std::unexpected(error("net_timeout")));
  EXPECT_EQ(calls_, (std::vector<Call>{{std::string(kPanel), std::nullopt}}));
  EXPECT_EQ(endpoints().current, std::string(kPanel));
}

TEST_F(PanelRouting, RotatesAtMostFiveEndpointsAndReturnsToTheStart) {
  struct Row {
    std::string name;
    std::vector<std::string> endpoints;
    std::vector<std::expected<int, CoreError>> answers;
    std::expected<int, CoreError> result;
    std::size_t attempts;
    std::size_t rotation_lines;
    std::string current;
  };
  const std::vector<std::string> seven = {"https://a", "https://b", "https://c", "https://d",
                                          "https://e", "https://f", "https://g"};
  const Row rows[] = {
      {"two failing",
       {"https://a", "https://b"},
       {std::unexpected(error("net_unreachable")), std::unexpected(error("net_timeout"))},
       std::unexpected(error("net_timeout")),
       2,
       2,
       "https://a"},
      {"seven failing", seven, {std::unexpected(error("net_unreachable"))},
       std::unexpected(error("net_unreachable")), 5, 5, "https://a"},
      {"success at the second", {"https://a", "https://b"},
       {std::unexpected(error("net_timeout")), 1}, 1, 2, 1, "https://b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_endpoints(row.endpoints, "https://a");
    script(row.answers);
    calls_.clear();
    testing::LogCapture log;
    EXPECT_EQ(route(), row.result);
    EXPECT_EQ(calls_.size(), row.attempts);
    // A successful run also writes one "[ApiEndpoint]" line for the success itself. That line is
    // subtracted so that only rotation lines are counted.
    EXPECT_EQ(log.find("[ApiEndpoint] ").size() - (row.result ? 1 : 0), row.rotation_lines);
    EXPECT_EQ(endpoints().current, row.current);
  }
}

TEST_F(PanelRouting, LogsRotationsAndTheSuccessAfterThem) {
  set_endpoints({"https://a/sub/SECRET", "https://b"}, std::nullopt);
  script({std::unexpected(error("net_cdn_blocked")), 1});
  testing::LogCapture log;
  ASSERT_EQ(route("https://a/sub/SECRET"), 1);
  EXPECT_TRUE(log.contains("INFO proxy_ffi::quelt_core::panel: [ApiEndpoint] "
                           "https://a/sub/<redacted> 失败(CdnBlocked)，换到 https://b"));
  EXPECT_TRUE(log.contains("[ApiEndpoint] 第 1 次轮换后成功: https://b"));
  // The failure is recorded under the endpoint's full, unredacted URL.
  EXPECT_EQ(endpoints().failures.count("https://a/sub/SECRET"), 1u);
  EXPECT_FALSE(log.contains("SECRET"));
}

TEST_F(PanelRouting, TheFirstSuccessLeavesTheStateAlone) {
  set_endpoints({"https://a", "https://b"}, std::nullopt);
  testing::LogCapture log;
  // A success on the first try does not store a current endpoint and writes no "[ApiEndpoint]"
  // line.
  ASSERT_EQ(route(), 1);
  EXPECT_EQ(endpoints().current, std::nullopt);
  EXPECT_FALSE(log.contains("[ApiEndpoint]"));
}

TEST_F(PanelRouting, ACdnBlockAtTheOnlyEndpointIsMarked) {
  set_endpoints({"https://a"}, "https://a");
  script({std::unexpected(error("net_cdn_blocked"))});
  // With nothing to rotate to, the CDN block is returned after one attempt, but the endpoint is
  // still recorded as failed.
  EXPECT_EQ(route(), std::unexpected(error("net_cdn_blocked")));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(endpoints().failures.count("https://a"), 1u);
  EXPECT_EQ(endpoints().current, "https://a");
}

TEST_F(PanelRouting, BusinessErrorsEndTheCallAtOnce) {
  enable_pre_proxy(false, true);
  set_endpoints({"https://a", "https://b"}, "https://a");
  // A business error comes back after the first attempt. There is no rotation and no fallback to
  // the hop, even though a hop is ready, and no endpoint failure is recorded.
  for (const char* code : {"panel_auth_rejected", "panel_login_failed"}) {
    SCOPED_TRACE(code);
    script({std::unexpected(error(code))});
    calls_.clear();
    EXPECT_EQ(route(), std::unexpected(error(code)));
    EXPECT_EQ(calls_, (std::vector<Call>{{"https://a", std::nullopt}}));
    EXPECT_EQ(endpoints().current, "https://a");
    EXPECT_TRUE(endpoints().failures.empty());
  }
  calls_.clear();
  // An unknown panel type fails while the client is built, before the callback runs.
  EXPECT_EQ(route(kPanel, "mystery").error(),
            CoreError::with_params("config_panel_type_unknown", {"mystery"}));
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PanelRouting, ForcedModeTellsPanelAnswersFromHopFaults) {
  struct Row {
    std::string name;
    CoreError proxied;
    std::vector<std::string> lines;
    std::uint32_t failures;
  };
  // Forced mode tries the hop first and then goes direct. A redirect or a CDN page is blamed on
  // the panel, so the hop's failure count stays at 0. A 500 counts against the hop once, and the
  // call also moves on to the next endpoint before the direct try.
  const Row rows[] = {
      {"a redirect", CoreError::with_params("net_http_status", {"302"}),
       {"强制模式代理请求被面板重定向(非代理故障): net_http_status[302]，尝试直连"}, 0},
      {"a CDN page", error("net_cdn_blocked"), {"CDN 拦截(非代理故障): net_cdn_blocked，尝试直连绕过"}, 0},
      {"a server fault", CoreError::with_params("net_http_status", {"500"}),
       {"强制模式代理网络错误: net_http_status[500]，降级直连...", "面板请求降级到下一个端点",
        "尝试直连 (panel_url=https://panel.example)", "强制模式直连成功"},
       1},
  };
  enable_pre_proxy(true, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script({std::unexpected(row.proxied), 1});
    calls_.clear();
    testing::LogCapture log;
    EXPECT_EQ(route(), 1);
    EXPECT_EQ(calls_, (std::vector<Call>{{std::string(kPanel), proxy_url()},
                                         {std::string(kPanel), std::nullopt}}));
    for (const std::string& line : row.lines) EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_EQ(pre().fail_count(), row.failures);
    pre().report_success();
  }
}

TEST_F(PanelRouting, ForcedModeWithoutAHopGoesDirect) {
  // The hop is enabled but not integrated, so forced mode goes direct silently, and only one
  // attempt is made.
  enable_pre_proxy(true, false);
  testing::LogCapture log;
  EXPECT_EQ(route(), 1);
  EXPECT_EQ(calls_, (std::vector<Call>{{std::string(kPanel), std::nullopt}}));
  EXPECT_TRUE(log.contains("前置代理暂不可用，静默直连 (panel_url=https://panel.example)"));
}

TEST_F(PanelRouting, AnInternalPanelIsAlwaysDirect) {
  enable_pre_proxy(true, true);
  testing::LogCapture log;
  // A private-address panel skips the hop even in forced mode. No failure is counted against the
  // hop.
  EXPECT_EQ(route("http://10.0.0.1:8080"), 1);
  EXPECT_EQ(calls_, (std::vector<Call>{{"http://10.0.0.1:8080", std::nullopt}}));
  EXPECT_TRUE(log.contains("直接执行 (panel_url=http://10.0.0.1:8080, internal=true)"));
  EXPECT_EQ(pre().fail_count(), 0u);
}

TEST_F(PanelRouting, DirectFirstFallsBackToTheHopOnNetworkErrorsOnly) {
  enable_pre_proxy(false, true);
  struct Row {
    std::string name;
    std::vector<std::expected<int, CoreError>> answers;
    std::vector<Call> calls;
    std::string line;
    std::uint32_t failures;
  };
  const std::string panel(kPanel);
  // Without force, the direct attempt comes first. A CDN block there is returned at once. A
  // network error leads to one retry through the hop. There a redirect loop is not the hop's
  // fault, but a network error adds one failure.
  const Row rows[] = {
      {"a CDN block is not retried",
       {std::unexpected(error("net_cdn_blocked"))},
       {{panel, std::nullopt}},
       "非强制模式直连业务错误(非网络): net_cdn_blocked，直接返回",
       0},
      {"a redirect through the hop is no hop fault",
       {std::unexpected(error("net_timeout")), std::unexpected(error("net_redirect_loop"))},
       {{panel, std::nullopt}, {panel, proxy_url()}},
       "非强制模式前置代理业务错误(非网络): net_redirect_loop",
       0},
      {"a network error through the hop counts",
       {std::unexpected(error("net_timeout")), std::unexpected(error("net_unreachable"))},
       {{panel, std::nullopt}, {panel, proxy_url()}},
       "非强制模式前置代理网络错误: net_unreachable",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script(row.answers);
    calls_.clear();
    testing::LogCapture log;
    EXPECT_FALSE(route());
    EXPECT_EQ(calls_, row.calls);
    EXPECT_TRUE(log.contains(row.line));
    EXPECT_EQ(pre().fail_count(), row.failures);
    pre().report_success();
  }
}

TEST_F(PanelRouting, ADegradedHopLeavesTheDirectError) {
  enable_pre_proxy(false, false);  // no standalone binary: the restart fails, degraded
  script({std::unexpected(error("net_timeout"))});
  testing::LogCapture log;
  EXPECT_EQ(route(), std::unexpected(error("net_timeout")));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(log.contains("前置代理节点已切换，重启引擎..."));
  EXPECT_TRUE(log.contains("前置代理不可用 (未启动/已降级)，返回直连错误"));
}

TEST_F(PanelRouting, ADroppedDirectRequestSucceedsThroughTheHop) {
  // The first connection is closed with no answer, and the second request gets a real answer. So
  // the direct try fails at the network level and the retry through the hop succeeds.
  testing::HttpServer panel;
  Answer drop;
  drop.raw = std::string();  // the connection closes without an answer
  panel.script("GET", "/api/v1/user/info",
               {drop,
                Answer::text(200, R"({"data":{"email":"a@b.c","u":1,"d":1}})")});
  panel.answer("GET", "/api/v1/user/getSubscribe",
               Answer::text(200, R"({"data":{"plan":{"name":"Pro"}}})"));
  enable_pre_proxy(false, true);
  // One failure is reported ahead of time. The success through the hop must then bring the count
  // back to 0.
  pre().report_failure();
  // 0.0.0.0 reaches the local server without looking like an internal panel.
  const std::string url = "http://0.0.0.0:" + std::to_string(panel.port());
  const std::string session = session_to_json(
      panel::Session{.token = "tok", .panel_url = url, .panel_type = panel::PanelType::V2Board});
  auto info = panel_get_user_info(*core_, session);
  ASSERT_TRUE(info) << to_string(info.error());
  const std::vector<std::string> lines = proxy_.request_lines();
  ASSERT_FALSE(lines.empty());
  // Going through the HTTP proxy, the request line carries the absolute URL. Its presence shows
  // that the retry went through proxy_.
  EXPECT_EQ(lines[0], "GET " + url + "/api/v1/user/info HTTP/1.1");
  EXPECT_EQ(pre().fail_count(), 0u);  // report_success
}

}  // namespace
}  // namespace quelt
