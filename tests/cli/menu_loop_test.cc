// The menu loop through the real program on a pseudo-terminal: the lists of
// each state, Esc, the items that wait for later work, and, against the
// stand-in engine, the status view, the mode switch, the node picker and
// the disconnect.

#include "cli/menu_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "cli/commands/provider_address.h"
#include "cli/shell/proxy_marker.h"
#include "core/engine_entries.h"
#include "engine/root_engine_record.h"
#include "engine_double/engine_double_harness.h"
#include "engine_of_an_earlier_run.h"
#include "menu_road.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/http_server.h"
#include "support/panel_stand_in.h"

namespace quelt::cli {
namespace {

using namespace std::chrono_literals;

const std::string kNodesJson =
    R"([{"name":"香港 01","protocol":{"type":"ss"}},{"name":"日本 02","protocol":{"type":"ss"}}])";

class MenuLoop : public MenuRoad {
 protected:
  CliConfig logged_in_store() const {
    CliConfig config = store_base();
    config.session_json = "{}";
    config.nodes_json = kNodesJson;
    return config;
  }

  void quit_from(std::string_view first_label, std::size_t index) {
    ASSERT_TRUE(choose(first_label, index));
    expect_goodbye();
  }

  void expect_goodbye() {
    ASSERT_TRUE(see("再见！"));
    const auto status = pty_->wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), 0);
  }
};

TEST_F(MenuLoop, LoggedInAndDisconnectedOffersConnectButNoEngineStop) {
  seed(logged_in_store());
  start();
  ASSERT_TRUE(see("[OFF] ─────── 主菜单 ───────"));
  ASSERT_TRUE(see("> 连接代理"));
  // The menu may reach the terminal in pieces: its last entry ends it.
  ASSERT_TRUE(pty_->wait_for_screen([](const std::string& screen) {
    return screen.ends_with("\n  退出");
  })) << pty_->screen();
  const std::string screen = pty_->screen();
  for (const char* label : {"  节点列表", "  测速", "  刷新订阅", "  退出登录", "  检查更新"}) {
    EXPECT_NE(screen.find(label), std::string::npos) << label << "\n" << screen;
  }
  EXPECT_EQ(screen.find("停止后台引擎"), std::string::npos) << screen;
  pty_->send("\x1b[A\r");  // Up wraps to the last entry: 退出
  ASSERT_TRUE(see("再见！"));
}

TEST_F(MenuLoop, AnAnsweringControlPortWithoutAConnectionOffersTheEngineStop) {
  // The engine an earlier run started, taking the control requests.
  const EngineOfAnEarlierRun engine(data_dir());
  ASSERT_TRUE(engine.started());
  CliConfig config = logged_in_store();
  config.api_port = engine.api_port();
  seed(config);
  start();
  ASSERT_TRUE(see("[OFF] ─────── 主菜单 ───────"));
  ASSERT_TRUE(see("> 连接代理"));
  EXPECT_TRUE(pty_->wait_for_screen([](const std::string& screen) {
    return screen.find("  停止后台引擎") != std::string::npos;
  })) << pty_->screen();
  pick(7);  // 退出
  expect_goodbye();
}

TEST_F(MenuLoop, EscShowsTheMenuAgainWithoutTheBlankLineOfAnAction) {
  seed(store_base());
  start();
  ASSERT_TRUE(see("> 登录"));
  pty_->send("\x1b");
  // Right after the list is erased, the heading: no blank line in between.
  ASSERT_TRUE(see("\x1b[?25h[OFF] ─────── 主菜单 ───────"));
  ASSERT_TRUE(choose("登录", 0));
  // No settings address, no panel: this run has no provider.
  std::string line(kNoProviderAddressLine.substr(0, kNoProviderAddressLine.size() - 1));
  ASSERT_TRUE(see(line + "\r\n\r\n[OFF] ─────── 主菜单 ───────"));
  quit_from("登录", 2);
}

TEST_F(MenuLoop, TheDelayTestIsHandedOverAndLogoutEndsTheLogin) {
  seed(logged_in_store());
  start();
  ASSERT_TRUE(choose("连接代理", 2));  // 测速: no engine can be had here
  ASSERT_TRUE(see("  ⏱️  测试节点延迟..."));
  ASSERT_TRUE(see("  ❌ 找不到 mihomo 二进制文件"));
  ASSERT_TRUE(choose("连接代理", 5));  // 检查更新
  ASSERT_TRUE(see("  检查更新: 配置中未设置更新地址 (updateInfo.downloads.cli)"));
  ASSERT_TRUE(choose("连接代理", 4));  // 退出登录
  ASSERT_TRUE(see("  ✅ 已退出登录"));
  quit_from("登录", 2);
  EXPECT_FALSE(CliConfig::load(data_dir()).session_json.has_value());
}

TEST_F(MenuLoop, ARefreshWithoutAnySubscriptionKeepsTheCache) {
  seed(logged_in_store());
  start();
  ASSERT_TRUE(choose("连接代理", 3));  // 刷新订阅: the stored session names no panel
  ASSERT_TRUE(see("  正在更新订阅..."));
  ASSERT_TRUE(see("无可用订阅源"));
  quit_from("连接代理", 6);
  EXPECT_EQ(CliConfig::load(data_dir()).nodes_json, logged_in_store().nodes_json);
}

TEST_F(MenuLoop, ConnectAndTheNodeListAreHandedOver) {
  CliConfig config = logged_in_store();
  config.binary_path = "/bin/false";  // a program the connect finds, never started here
  seed(config);
  start();
  ASSERT_TRUE(choose("连接代理", 0));
  ASSERT_TRUE(see("开启 TUN 模式?"));  // the connect's first question; Esc ends it
  pty_->send("\x1b");
  ASSERT_TRUE(choose("连接代理", 1));
  ASSERT_TRUE(see("  节点列表 (2 个):"));
  quit_from("连接代理", 6);
}

// Settings that did not answer at start are asked for again at each login:
// once they answer, a login works without a restart.
TEST_F(MenuLoop, ALoginAfterASettingsOutageAsksForTheSettingsAgain) {
  testing::PanelStandIn panel("alice@example.com", "pw", {{"香港 01"}});
  const std::string document = fmt::format(
      R"({{"panelType":"v2board","apiSettings":{{"urls":[{{"url":"{}"}}]}},)"
      R"("delayTest":{{"enabled":false}}}})",
      panel.url());
  std::atomic<bool> answering{false};
  testing::HttpServer settings_server;
  settings_server.handle("GET", "/app.json", [&](const testing::RecordedRequest&) {
    return answering ? testing::Answer::text(200, document) : testing::Answer::text(503, "down");
  });
  seed(logged_in_store());
  env_overrides_ = {{"QUELT_APP_CONFIG_URLS", settings_server.url("/app.json")}};
  start();
  ASSERT_TRUE(choose("连接代理", 4));  // 退出登录
  ASSERT_TRUE(see("  ✅ 已退出登录"));
  const std::size_t asked_at_start = settings_server.requests().size();
  ASSERT_TRUE(choose("登录", 0));
  ASSERT_TRUE(see("  ❌ 配置中未找到面板地址\r\n"));
  EXPECT_GT(settings_server.requests().size(), asked_at_start);

  answering = true;
  ASSERT_TRUE(choose("登录", 0));
  ASSERT_TRUE(see("邮箱"));
  pty_->send("alice@example.com\r");
  ASSERT_TRUE(see("密码"));
  pty_->send("pw\r");
  ASSERT_TRUE(see("  ✅ 登录成功！"));
  quit_from("连接代理", 5);  // 退出: these settings switch the delay test off
  EXPECT_EQ(panel.count("/api/v1/passport/auth/login"), 1U);
  EXPECT_EQ(CliConfig::load(data_dir()).panel_url, panel.url());
}

// A connection an earlier run made: the stand-in engine started by its
// absolute path (so the stop's pattern matches it and nothing else; a run as
// root ends root's engine only by its recorded launch, so one is recorded),
// its secret where the engine start keeps it, the store and the marker as a
// connect leaves them.
class ConnectedMenu : public MenuLoop {
 protected:
  void SetUp() override {
    std::filesystem::create_symlink(ENGINE_DOUBLE_PATH, bin_ / "mihomo");
    config_ = logged_in_store();
    config_.binary_path = (bin_ / "mihomo").string();
    config_.selected_node = "香港 01";
    config_.connected = true;

    const std::string engine_dir = engine_data_dir(data_dir().string(), node::EngineType::Mihomo);
    testing::write_text_file(
        std::filesystem::path(engine_dir) / "controller-secret.json",
        fmt::format(R"({{"api_port":{},"secret":"{}"}})", config_.api_port, secret_));
    process::SpawnOptions options{.stdin_mode = process::Stdio::pipe(),
                                  .stdout_mode = process::Stdio::null(),
                                  .stderr_mode = process::Stdio::null()};
    auto child =
        process::spawn({config_.binary_path->c_str(), "-f", "-", "-d", engine_dir}, options);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    engine_.emplace(std::move(*child));
    ASSERT_TRUE(engine_->write_stdin(engine_config(), 10s).has_value());
    ASSERT_TRUE(wait_for_engine());
    if (process::effective_uid() == 0) {
      const auto launch = engine::observe_root_launch(engine_->pid());
      ASSERT_TRUE(launch);
      ASSERT_TRUE(engine::write_root_launch_record(engine_dir, *launch));
    }
    seed(config_);
    ASSERT_TRUE(write_proxy_marker(data_dir(), config_.port).has_value());
  }

  void TearDown() override {
    if (engine_) {
      static_cast<void>(engine_->kill(SIGKILL));
      static_cast<void>(engine_->wait());
    }
  }

  std::string engine_config() const {
    return fmt::format(R"(mixed-port: {}
external-controller: 127.0.0.1:{}
secret: {}
mode: rule
proxies:
  - {{name: "香港 01", type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: pw}}
  - {{name: "日本 02", type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: pw}}
proxy-groups:
  - name: PROXY
    type: select
    proxies: ["香港 01", "日本 02", DIRECT]
rules:
  - MATCH,PROXY
)",
                       config_.port, config_.api_port, secret_, testing::free_port(),
                       testing::free_port());
  }

  std::optional<json::Value> api_get(std::string_view path) const {
    auto response = testing::api_request(config_.api_port, "GET", path, secret_);
    if (!response || response->status != 200) return std::nullopt;
    auto body = json::parse(response->body);
    return body ? std::optional<json::Value>(std::move(*body)) : std::nullopt;
  }

  bool wait_for_engine() const {
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (api_get("/version")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool engine_ended() {
    auto status = engine_->wait_for(10s);
    return status && status->has_value();
  }

  const std::string secret_ = std::string(32, 'c') + std::string(32, 'd');
  CliConfig config_;
  std::optional<process::Child> engine_;
};

TEST_F(ConnectedMenu, StatusModeAndNodeReachTheEngineAndDisconnectLeavesNothing) {
  start();
  ASSERT_TRUE(see("[ON] ─────── 主菜单 ───────"));

  ASSERT_TRUE(choose("断开连接", 5));  // 查看状态
  ASSERT_TRUE(see("  状态:   [已连接]"));
  ASSERT_TRUE(see("  节点:   香港 01"));
  ASSERT_TRUE(see("  模式:   规则"));
  ASSERT_TRUE(see(fmt::format("  端口:   {}", config_.port)));
  ASSERT_TRUE(see("  节点数: 2"));

  ASSERT_TRUE(choose("断开连接", 4));  // 切换模式
  ASSERT_TRUE(choose("规则模式", 1));  // 全局模式
  ASSERT_TRUE(see("  ✅ 模式已切换为: global"));
  EXPECT_EQ((*api_get("/configs"))["mode"], "global");

  ASSERT_TRUE(choose("断开连接", 1));  // 切换节点
  ASSERT_TRUE(see("> 香港 01 ← 当前"));
  pty_->send("\x1b[B\r");
  ASSERT_TRUE(see("  ✅ 已切换到: 日本 02"));
  EXPECT_EQ((*api_get("/proxies/PROXY"))["now"], "日本 02");
  EXPECT_EQ(CliConfig::load(data_dir()).selected_node, "日本 02");

  ASSERT_TRUE(choose("断开连接", 0));
  ASSERT_TRUE(see("  ✅ 已断开"));
  EXPECT_TRUE(engine_ended());
  EXPECT_FALSE(std::filesystem::exists(proxy_marker_path(data_dir())));
  EXPECT_FALSE(CliConfig::load(data_dir()).connected);

  ASSERT_TRUE(see("[OFF] ─────── 主菜单 ───────"));
  quit_from("连接代理", 6);
}

TEST_F(ConnectedMenu, QuitKeepingTheProxyLeavesTheEngineRunning) {
  start();
  ASSERT_TRUE(choose("断开连接", 9));
  ASSERT_TRUE(see("  代理继续运行，再次运行 qc 可管理"));
  ASSERT_TRUE(see("再见！"));
  const auto status = pty_->wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 0);
  EXPECT_TRUE(api_get("/version").has_value());
  EXPECT_TRUE(CliConfig::load(data_dir()).connected);
}

TEST_F(ConnectedMenu, CtrlCInTheMenuEndsWith130AndKeepsTheRecordedConnection) {
  start();
  ASSERT_TRUE(see("> 断开连接"));
  pty_->send("\x03");
  ASSERT_TRUE(see("  已退出"));
  const auto status = pty_->wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 130);
  EXPECT_TRUE(api_get("/version").has_value());
  const termios mode = pty_->terminal_mode();
  EXPECT_TRUE(mode.c_lflag & ICANON);
  EXPECT_TRUE(mode.c_lflag & ECHO);
}

}  // namespace
}  // namespace quelt::cli
