#include "cli/commands/connect_command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_config.h"
#include "cli/commands/delay_test_engine.h"
#include "cli/engine/api_health.h"
#include "cli/engine/engine_process.h"
#include "cli/engine/engine_stop.h"
#include "cli/shell/proxy_hints.h"
#include "cli/shell/proxy_marker.h"
#include "core/core_fixture.h"
#include "core/engine_entries.h"
#include "core/health/node_fault.h"
#include "engine/api_port_hint.h"
#include "engine_double/engine_double_harness.h"
#include "engine_of_an_earlier_run.h"
#include "foundation/named_lock.h"
#include "node/standard_node.h"
#include "platform/http.h"
#include "platform/net.h"
#include "platform/process.h"
#include "support/dead_port.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/fake_path.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/node_ports.h"
#include "support/proxied_get.h"
#include "support/pty_driver.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

using testing::EnvGuard;
using testing::LogCapture;

constexpr std::string_view kEscKey = "\x1b";

std::string down(int times) {
  std::string keys;
  for (int i = 0; i < times; ++i) keys += "\x1b[B";
  return keys;
}

node::StandardNode node_named(std::string name, node::Protocol protocol) {
  node::StandardNode node;
  node.id = "id-" + name;
  node.name = std::move(name);
  node.server = "proxy.example";
  node.port = 8388;
  node.protocol = std::move(protocol);
  return node;
}
node::StandardNode ss(std::string name) {
  return node_named(std::move(name), node::Shadowsocks{"aes-128-gcm", "pw"});
}
node::StandardNode shadowtls(std::string name) {
  return node_named(std::move(name), node::ShadowTLS{.password = "pw", .host = "h.example"});
}
node::StandardNode vless_with_encryption(std::string name) {
  return node_named(std::move(name), node::VLESS{"u", std::nullopt, "aes-128-gcm", node::Tcp{}});
}

std::string list_of(const std::vector<node::StandardNode>& nodes) {
  std::string out = "[";
  for (const node::StandardNode& node : nodes) {
    if (out.size() > 1) out += ',';
    node.serialize(out);
  }
  return out + "]";
}

// The body of `url` fetched through the HTTP proxy on the local `port`, or
// the client's error.
std::string page_through(std::uint16_t port, const std::string& url) {
  auto page = testing::proxied_get(url, "http://127.0.0.1:" + std::to_string(port));
  return page ? page->body : "error: " + page.error().message;
}

struct Outcome {
  bool connected = false;
  std::string out;
  std::string err;
};

// A test core with the stand-in engine as `mihomo`, a settings store seeded
// with free ports and that engine as the known binary, and a
// pseudo-terminal for the lists. Engines are stopped at the end.
class ConnectCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Operations without a started engine fall back to this port: keep it
    // one where nothing listens.
    engine::set_api_port_hint(hint_port_.port());
    config_.port = testing::free_port();
    config_.api_port = testing::free_port();
    config_.binary_path = env_.engine_binary().string();
  }
  void TearDown() override {
    if (core_) (void)engine_stop_entry(*core_);
    engine::set_api_port_hint(0);
  }

  std::string data_dir() const { return env_.data_dir().string(); }

  void seed(std::optional<std::string> nodes_json) {
    config_.nodes_json = std::move(nodes_json);
    ASSERT_TRUE(config_.save(data_dir()));
  }

  // Runs the connect; once its first list is up, types `keys`, which answer
  // that list and the ones after it (keys typed ahead are kept).
  // Delay tests are off unless `settings` switch them on: the nodes of most
  // tests are not reachable.
  Outcome connect(std::string_view keys) {
    AppSettings settings;
    settings.delay_test.enabled = false;
    return connect(keys, settings);
  }
  Outcome connect(std::string_view keys, const AppSettings& settings) {
    core_ = env_.create([](CoreOptions& options) {
      options.engine_start_timings.api_ready_poll = std::chrono::milliseconds(20);
    });
    page_.answer("GET", "/generate_204", testing::Answer::text(204, ""));
    lock_recover(core_->cached_delay_test, "cached_delay_test")->test_url =
        page_.url("/generate_204");
    ConnectOptions options{
        .open_terminal =
            [this] { return PromptTerminal::borrow(pty_.terminal_fd(), pty_.terminal_fd()); },
        .engine = {.search = {}, .sleep = sleep_, .send_signal = send_signal_},
        .program_name = "qc"};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto run = std::async(std::launch::async,
                          [&] { return cmd_connect(*core_, data_dir(), settings, options); });
    if (!keys.empty()) {
      EXPECT_TRUE(pty_.wait_for_output("开启 TUN 模式?"));
      pty_.send(keys);
    }
    Outcome outcome;
    outcome.connected = run.get();
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // No TUN, rule mode, automatic node.
  static constexpr std::string_view kDefaults = "\r\r\r";

  bool engine_process_left() const {
    return !leftover_engine_pids(data_dir(), {.invoking_uid = process::real_uid()}).empty();
  }

  core_testing::TestCoreEnv env_;
  testing::HttpServer page_;
  std::function<void(std::chrono::milliseconds)> sleep_ = EngineStopOptions{}.sleep;
  decltype(EngineStopOptions::send_signal) send_signal_ = EngineStopOptions{}.send_signal;
  CliConfig config_;
  CoreHandle core_;
  testing::DeadPort hint_port_;  // the fallback control port: nothing answers there
  testing::PtyDriver pty_{testing::PtyOptions{.columns = 80, .rows = 24}};
};

TEST_F(ConnectCommandTest, ConnectsAndThePageComesThroughTheMarkersPort) {
  testing::HttpServer pages;
  pages.answer("GET", "/page", testing::Answer::text(200, "through the engine"));
  config_.selected_node = "n2";
  seed(list_of({shadowtls("t1"), ss("n1"), ss("n2")}));
  LogCapture logs;

  const Outcome outcome = connect(kDefaults);

  ASSERT_TRUE(outcome.connected) << outcome.err;
  EXPECT_TRUE(logs.contains("[引擎] 1 个节点协议不受当前引擎支持，已从自动选优候选剔除"));
  EXPECT_NE(outcome.out.find("    节点: n1\n"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("  ✅ 引擎启动成功\n  ✅ 已选择: n1\n"), std::string::npos);
  EXPECT_NE(pty_.output().find("t1 [协议不受当前引擎支持]"), std::string::npos);
  EXPECT_TRUE(
      outcome.out.ends_with(connected_hint_text(config_.port, ProxyMode::SystemProxy, "qc")));
  // The core starts in rule mode: nothing to switch.
  EXPECT_FALSE(logs.contains("[引擎] 设置代理模式"));

  const CliConfig stored = CliConfig::load(data_dir());
  EXPECT_TRUE(stored.connected);
  EXPECT_FALSE(stored.tun_enabled);
  EXPECT_EQ(stored.selected_node, "n1");
  EXPECT_EQ(stored.binary_path, env_.engine_binary().string());

  const auto port = read_proxy_marker(data_dir());
  ASSERT_EQ(port, config_.port);
  EXPECT_EQ(page_through(*port, pages.url("/page")), "through the engine");
}

TEST_F(ConnectCommandTest, APortSomeoneHoldsMovesAndTheConnectFollowsTheEngine) {
  testing::HttpServer pages;
  pages.answer("GET", "/page", testing::Answer::text(200, "through the engine"));
  struct Row {
    std::string name;
    std::uint16_t CliConfig::*held;  // the stored port the test listens on
    std::uint16_t CliConfig::*kept;
    std::string_view moved;  // the line after the start's success: held port, new port
  };
  const Row rows[] = {{"mixed port held", &CliConfig::port, &CliConfig::api_port,
                       "  ⚠️  端口 {} 已被占用，代理端口改为 {}\n"},
                      {"control port held", &CliConfig::api_port, &CliConfig::port,
                       "  ⚠️  API 端口 {} 已被占用，改为 {}\n"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.port = testing::free_port();
    config_.api_port = testing::free_port();
    seed(list_of({ss("n1")}));
    const std::uint16_t held_port = config_.*row.held;
    auto held = net::Listener::bind(net::SocketAddress::loopback_v4(held_port), 8);
    ASSERT_TRUE(held.has_value());
    LogCapture logs;

    const Outcome outcome = connect(kDefaults);

    ASSERT_TRUE(outcome.connected) << outcome.err;
    EXPECT_FALSE(logs.contains("[引擎] Clash API 30s 未就绪"));
    const CliConfig stored = CliConfig::load(data_dir());
    EXPECT_TRUE(stored.connected);
    ASSERT_NE(stored.*row.held, held_port);
    EXPECT_EQ(stored.*row.kept, config_.*row.kept);
    // The summary keeps the stored port; the move is said once, after the
    // start.
    EXPECT_NE(outcome.out.find(fmt::format("    端口: {}\n", config_.port)), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("  ✅ 引擎启动成功\n" +
                               fmt::format(fmt::runtime(row.moved), held_port, stored.*row.held) +
                               "  ✅ 已选择: n1\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find("已被占用"), outcome.out.rfind("已被占用")) << outcome.out;
    EXPECT_TRUE(api_health_check(data_dir(), stored.api_port));
    EXPECT_TRUE(
        outcome.out.ends_with(connected_hint_text(stored.port, ProxyMode::SystemProxy, "qc")));
    const auto port = read_proxy_marker(data_dir());
    ASSERT_EQ(port, stored.port);
    EXPECT_EQ(page_through(*port, pages.url("/page")), "through the engine");
    EXPECT_TRUE(engine_process_left());
    (void)engine_stop_entry(*core_);
  }
}

TEST_F(ConnectCommandTest, FailuresBeforeTheListsChangeNothing) {
  // The hint names a file the search checks, never the engine's working
  // directory.
  const std::string kNoEngineHint =
      "  ❌ 找不到 mihomo 二进制文件\n     请将 mihomo 放到: {data}/engines/mihomo\n"
      "     并设为可执行: chmod +x {data}/engines/mihomo\n";
  struct Row {
    std::string name;
    std::optional<std::string> nodes_json;
    std::optional<std::string> binary_path;
    std::string err;  // "{data}" stands for the data directory
    std::string log;
  };
  const std::string known = env_.engine_binary().string();
  // Copied in without `chmod +x`.
  const std::string idle = data_dir() + "/own/mihomo";
  std::filesystem::create_directories(data_dir() + "/own");
  testing::write_text_file(idle, "#!/bin/sh\n");
  std::filesystem::permissions(idle, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  const Row rows[] = {
      {"no cached nodes", std::nullopt, known, "  ❌ 没有缓存的节点，请先登录或刷新订阅\n",
       "ERROR quelt_cli::commands: [引擎] 连接失败: 无缓存节点"},
      {"empty text", "", known, "  ❌ 节点数据损坏: EOF while parsing a value at line 1 column 0\n",
       "ERROR quelt_cli::commands: [引擎] 连接失败: 节点数据解析错误: EOF while parsing a value "
       "at line 1 column 0"},
      {"empty list", "[]", known, "  ❌ 节点列表为空\n",
       "ERROR quelt_cli::commands: [引擎] 连接失败: 节点列表为空"},
      {"only shadowtls", list_of({shadowtls("t1"), shadowtls("t2")}), known,
       "  ❌ 所有节点的协议均不受当前引擎（mihomo）支持\n",
       "ERROR quelt_cli::commands: [引擎] 连接失败: 所有节点协议均不受当前引擎支持"},
      {"no binary", list_of({ss("n1")}), std::nullopt, kNoEngineHint,
       "ERROR quelt_cli::commands: [引擎] 连接失败: 找不到 mihomo 二进制文件"},
      {"stored empty binary", list_of({ss("n1")}), "", kNoEngineHint,
       "ERROR quelt_cli::commands: [引擎] 连接失败: 找不到 mihomo 二进制文件"},
      {"stored binary gone", list_of({ss("n1")}), data_dir() + "/gone/mihomo", kNoEngineHint,
       "ERROR quelt_cli::commands: [引擎] 连接失败: 找不到 mihomo 二进制文件"},
      {"stored binary not executable", list_of({ss("n1")}), idle,
       "  ❌ mihomo 二进制文件不可执行: " + idle + "\n     请设为可执行: chmod +x " + idle + "\n",
       "WARN quelt_cli::commands: [引擎] 二进制文件不可执行: " + idle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    config_.binary_path = row.binary_path;
    seed(row.nodes_json);
    LogCapture logs;

    const Outcome outcome = connect("");

    EXPECT_FALSE(outcome.connected);
    std::string err = row.err;
    for (auto at = err.find("{data}"); at != std::string::npos; at = err.find("{data}"))
      err.replace(at, 6, data_dir());
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(logs.contains(row.log));
    EXPECT_EQ(CliConfig::load(data_dir()), config_);
    EXPECT_EQ(pty_.output(), "");
  }
}

TEST_F(ConnectCommandTest, AnUnrunnableNodeIsExplainedAndTheListShownAgain) {
  seed(list_of({ss("n1"), shadowtls("t1"), vless_with_encryption("v1")}));

  const Outcome outcome = connect(
      // No TUN, rule mode, the node t1; then v1 (the list starts on its
      // first item again); then Esc.
      "\r\r" + down(2) + "\r" + down(3) + "\r" + std::string(kEscKey));

  EXPECT_FALSE(outcome.connected);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("shadowtls（当前引擎 mihomo）\n"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.err.find("VLESS Encryption（当前引擎 mihomo）\n"), std::string::npos);
  EXPECT_EQ(CliConfig::load(data_dir()), config_);
  EXPECT_FALSE(engine_process_left());
}

TEST_F(ConnectCommandTest, AnEngineThatCannotBeStoppedEndsTheConnectBeforeTheStart) {
  // An engine of the data directory that no signal reaches; sudo does nothing.
  testing::FakePath fakes;
  fakes.add_script("sudo", "#!/bin/sh\nexit 1\n");
  testing::EngineStandIn engine(std::filesystem::path(data_dir()) / "mihomo");
  ASSERT_TRUE(engine.started());
  sleep_ = [](std::chrono::milliseconds) {};
  send_signal_ = [](const engine::LaunchProcess&, int) { return fs::UniqueFd(); };
  seed(list_of({ss("n1")}));
  LogCapture logs;

  const Outcome outcome = connect(kDefaults);

  EXPECT_FALSE(outcome.connected);
  const std::string command = fmt::format("sudo kill {}", engine.pid());
  EXPECT_EQ(outcome.err,
            "  ❌ 残留的引擎进程无法停止，本次连接已终止（继续会连到旧引擎）\n"
            "     请手动执行: " +
                command + "\n");
  EXPECT_TRUE(
      logs.contains("ERROR quelt_cli::commands: [引擎] 连接前清理残留引擎失败: " + command));
  EXPECT_FALSE(logs.contains("[引擎] 启动成功"));
  EXPECT_EQ(CliConfig::load(data_dir()), config_);
}

TEST_F(ConnectCommandTest, AnEngineThatExitsAtStartLeavesNothingBehind) {
  EnvGuard exits("ENGINE_DOUBLE_EXIT_CODE", "3");
  seed(list_of({ss("n1")}));
  testing::write_text_file(proxy_marker_path(data_dir()), "1");

  const Outcome outcome = connect(kDefaults);

  EXPECT_FALSE(outcome.connected);
  // The cause takes the place of a message that would only repeat the
  // heading, once: whichever check saw the engine die, the failure names it.
  EXPECT_TRUE(outcome.err.starts_with("  ❌ 引擎启动失败: ")) << outcome.err;
  EXPECT_FALSE(outcome.err.starts_with("  ❌ 引擎启动失败: 引擎启动失败")) << outcome.err;
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(proxy_marker_path(data_dir())));
  EXPECT_FALSE(CliConfig::load(data_dir()).connected);
  EXPECT_FALSE(engine_process_left());
}

TEST_F(ConnectCommandTest, ARefusedModeStopsTheEngineAgain) {
  EnvGuard refuses("ENGINE_DOUBLE_SCRIPT", "PATCH /configs=500,500,500,500");
  seed(list_of({ss("n1")}));
  LogCapture logs;

  const Outcome outcome = connect("\r" + down(1) + "\r\r");  // global mode

  EXPECT_FALSE(outcome.connected);
  EXPECT_TRUE(logs.contains("INFO quelt_cli::commands: [引擎] 设置代理模式: global"));
  EXPECT_NE(outcome.err.find("  ❌ 设置代理模式失败: "), std::string::npos) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("     为避免引擎跑在错误的代理模式，本次连接已终止\n"))
      << outcome.err;
  EXPECT_FALSE(engine_process_left());
  EXPECT_FALSE(std::filesystem::exists(proxy_marker_path(data_dir())));
  EXPECT_FALSE(CliConfig::load(data_dir()).connected);
}

// A connection recorded nowhere would carry traffic unseen: the next start
// would show it off and end it at its exit. A directory in the store's
// place makes its write fail once the connect has read it.
TEST_F(ConnectCommandTest, AConnectionThatCannotBeRecordedStopsTheEngineAgain) {
  seed(list_of({ss("n1")}));
  const std::filesystem::path store = cli_config_path(data_dir());
  // The first pause comes after the store was read, before the start.
  // The pauses wait for nothing here: each signal waits for its engine's end.
  sleep_ = [store, blocked = false](std::chrono::milliseconds) mutable {
    if (std::exchange(blocked, true)) return;
    std::filesystem::remove(store);
    std::filesystem::create_directory(store);
  };
  send_signal_ = [](const engine::LaunchProcess& process, int signal) {
    testing::signal_and_await(static_cast<pid_t>(process.pid), signal);
    return fs::UniqueFd();
  };

  const Outcome outcome = connect("\r\r" + down(1) + "\r");  // the node n1

  EXPECT_FALSE(outcome.connected);
  EXPECT_NE(outcome.out.find("  ✅ 引擎启动成功\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find(connected_hint_text(config_.port, ProxyMode::SystemProxy, "qc")),
            std::string::npos)
      << outcome.out;
  EXPECT_TRUE(outcome.err.ends_with("  ❌ 连接状态保存失败: " + store.string() +
                                    ": Is a directory\n     连接无法记录，本次连接已终止\n"))
      << outcome.err;
  EXPECT_FALSE(engine_process_left());
  EXPECT_EQ(read_proxy_marker(data_dir()), std::nullopt);
  std::filesystem::remove(store);
  EXPECT_FALSE(CliConfig::load(data_dir()).connected);
}

// Ctrl+C's clean-up shuts the engine spawn gate before it reads the store
// (and, finding no connection, ends the engine). Shut while the connect
// waits for the control API, which answers the first probe 503: the
// connect records nothing, writes no marker and says nothing of a node.
TEST_F(ConnectCommandTest, AConnectThatTheExitOvertookRecordsNothing) {
  EnvGuard first_probe_refused("ENGINE_DOUBLE_SCRIPT", "GET /version=503");
  seed(list_of({ss("n1")}));
  static constexpr std::chrono::milliseconds kControlApiPoll{500};
  bool shut = false;
  sleep_ = [this, &shut](std::chrono::milliseconds pause) {
    if (pause == kControlApiPoll && !std::exchange(shut, true)) {
      (void)core_->engine_context()->spawn_gate->shut();
    }
  };
  LogCapture logs;

  const Outcome outcome = connect("\r\r" + down(1) + "\r");  // the node n1

  ASSERT_TRUE(shut) << "the control API wait never paused";
  EXPECT_FALSE(outcome.connected);
  EXPECT_TRUE(outcome.out.ends_with("  ✅ 引擎启动成功\n")) << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(logs.contains("INFO quelt_cli::commands: [引擎] 程序正在退出，连接不再记录"));
  EXPECT_FALSE(logs.contains("[引擎] 保存连接配置"));
  EXPECT_FALSE(CliConfig::load(data_dir()).connected);
  EXPECT_EQ(read_proxy_marker(data_dir()), std::nullopt);
}

// Without the marker the shell wrapper exports nothing, but the recorded
// connection works: the user reads the exports to type instead of the hint.
TEST_F(ConnectCommandTest, AMarkerThatCannotBeWrittenKeepsTheConnectionAndGivesTheExports) {
  testing::HttpServer pages;
  pages.answer("GET", "/page", testing::Answer::text(200, "through the engine"));
  seed(list_of({ss("n1")}));
  const std::filesystem::path marker = proxy_marker_path(data_dir());
  std::filesystem::create_directory(marker);
  LogCapture logs;

  const Outcome outcome = connect("\r\r" + down(1) + "\r");  // the node n1

  ASSERT_TRUE(outcome.connected) << outcome.err;
  const std::string failure = marker.string() + ": Is a directory";
  EXPECT_EQ(outcome.err, "\x1b[1;31m  ❌ 代理标记文件写入失败: " + failure +
                             "\x1b[0m\n"
                             "\x1b[1;31m     shell wrapper 无法自动 export 代理变量，当前 shell "
                             "的流量仍走真实出口！\x1b[0m\n");
  EXPECT_TRUE(outcome.out.ends_with(
      fmt::format("  ✅ 已选择: n1\n\n\n"
                  "\x1b[1;33m  请手动 export（仅当前 shell，断开后要自己 unset）：\x1b[0m\n"
                  "\x1b[1;36m    export http_proxy=http://127.0.0.1:{0}\x1b[0m\n"
                  "\x1b[1;36m    export https_proxy=http://127.0.0.1:{0}\x1b[0m\n"
                  "\x1b[1;36m    export all_proxy=socks5://127.0.0.1:{0}\x1b[0m\n"
                  "\n",
                  config_.port)))
      << outcome.out;
  EXPECT_TRUE(logs.contains("ERROR quelt_cli::commands: [引擎] proxy marker 写入失败: " + failure));
  EXPECT_TRUE(CliConfig::load(data_dir()).connected);
  EXPECT_EQ(page_through(config_.port, pages.url("/page")), "through the engine");
}

TEST_F(ConnectCommandTest, ARefusedNodeStillConnectsWithoutASelectedNode) {
  EnvGuard refuses("ENGINE_DOUBLE_SCRIPT", "PUT /proxies/PROXY=500");
  config_.selected_node = "n2";
  seed(list_of({ss("n1"), ss("n2")}));

  const Outcome outcome = connect("\r\r" + down(2) + "\r");  // the node n2

  ASSERT_TRUE(outcome.connected) << outcome.err;
  EXPECT_NE(outcome.err.find("  ⚠️ 节点选择失败: "), std::string::npos) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("     引擎已回落到默认节点，可稍后在「切换节点」里重选\n"));
  const CliConfig stored = CliConfig::load(data_dir());
  EXPECT_TRUE(stored.connected);
  EXPECT_EQ(stored.selected_node, std::nullopt);
  EXPECT_EQ(read_proxy_marker(data_dir()), config_.port);
}

TEST_F(ConnectCommandTest, AutomaticChoiceWithDelayTestsOffSaysSo) {
  // The automatic choice skips a node on this machine.
  node::StandardNode local = ss("local");
  local.server = "LOCALHOST";
  seed(list_of({local, ss("n1")}));
  AppSettings settings;
  settings.delay_test.enabled = false;
  LogCapture logs;

  const Outcome outcome = connect(kDefaults, settings);

  ASSERT_TRUE(outcome.connected) << outcome.err;
  EXPECT_TRUE(outcome.out.starts_with(
      "\n  ℹ️  批量测速已被服务端禁用，改用首个可连接节点: n1\n"))
      << outcome.out;
  EXPECT_TRUE(logs.contains(
      "INFO quelt_cli::commands: [测速] OSS delayTest.enabled=false → 自动选择改为首个可连接节点: "
      "n1"));
  EXPECT_EQ(CliConfig::load(data_dir()).selected_node, "n1");
}

// Nodes on the host of `ports`: live ones listen, dead ones refuse.
std::string reachable_nodes(const std::vector<std::pair<std::string, bool>>& nodes,
                            testing::NodePorts& ports) {
  std::vector<node::StandardNode> list;
  for (const auto& [name, alive] : nodes) {
    node::StandardNode node = ss(name);
    node.server = ports.host();
    node.port = ports.port(alive);
    list.push_back(std::move(node));
  }
  return list_of(list);
}

TEST_F(ConnectCommandTest, AutomaticChoiceMeasuresEveryRunnableNodeAndChecksTheOneInUse) {
  testing::NodePorts listeners;
  seed(reachable_nodes({{"D", false}, {"A", true}, {"B", true}}, listeners));
  config_.session_json = "{}";  // a login: the closing health check runs
  ASSERT_TRUE(config_.save(data_dir()));

  const Outcome outcome = connect(kDefaults, AppSettings{});

  ASSERT_TRUE(outcome.connected) << outcome.err;
  EXPECT_TRUE(outcome.out.starts_with("\n  ⏱️  测速中...\n    D → 超时\n    A → "))
      << outcome.out;
  EXPECT_NE(outcome.out.find("ms\n    B → "), std::string::npos) << outcome.out;
  const std::string chosen = *CliConfig::load(data_dir()).selected_node;
  EXPECT_NE(chosen, "D");
  EXPECT_NE(outcome.out.find("  最快: " + chosen + " ("), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("  ✅ 当前节点连通: " + chosen + " ("), std::string::npos)
      << outcome.out;
}

TEST_F(ConnectCommandTest, AnEngineTheDelayTestCouldNotStartEndsTheConnectWithItsReason) {
  const std::string fatal = "level=fatal msg=\"listen tcp :7890: bind: address already in use\"";
  EnvGuard exits("ENGINE_DOUBLE_EXIT_CODE", "1");
  EnvGuard last_words("ENGINE_DOUBLE_EXTRA_OUTPUT", fatal);
  testing::NodePorts listeners;
  seed(reachable_nodes({{"A", true}, {"B", true}}, listeners));
  LogCapture logs;

  const Outcome outcome = connect(kDefaults, AppSettings{});

  EXPECT_FALSE(outcome.connected);
  // Nothing was tested, so nothing timed out and nothing was chosen.
  EXPECT_EQ(outcome.out, "\n  ⏱️  测速中...\n");
  EXPECT_EQ(outcome.err, "    ❌ 引擎启动失败: " + fatal +
                             "\n     引擎: " + env_.engine_binary().string() + "\n");
  EXPECT_EQ(logs.find("[mihomo] 启动: binary=").size(), 1u);
  EXPECT_FALSE(CliConfig::load(data_dir()).connected);
  EXPECT_FALSE(engine_process_left());
}

TEST_F(ConnectCommandTest, AControlApiMissWhileTheEngineRunsTimesOutThatNodeOnly) {
  // The engine an earlier run left answers the delay test's first look,
  // then misses each probe; the core finds no binary for a standby engine
  // of its own, so every node's test ends without a control API.
  const EngineOfAnEarlierRun earlier(
      env_.data_dir(), {{"ENGINE_DOUBLE_SCRIPT", "GET /version=200,503,503,503,503,503,503,503"}});
  ASSERT_TRUE(earlier.started());
  testing::NodePorts listeners;
  seed(reachable_nodes({{"A", true}, {"B", true}}, listeners));
  LogCapture logs;

  const Outcome outcome = connect(kDefaults, AppSettings{});

  EXPECT_TRUE(
      outcome.out.starts_with("\n  ⏱️  测速中...\n    A → 超时\n    B → 超时\n"
                              "  ⚠️ 所有节点超时，使用首个可连接节点: A\n"))
      << outcome.out;
  EXPECT_EQ(outcome.err.find("引擎启动失败"), std::string::npos) << outcome.err;
  EXPECT_TRUE(logs.contains(
      "WARN quelt_cli::commands: [测速] 节点 A 测速时引擎无应答（引擎仍在运行），记为超时"));
  EXPECT_TRUE(outcome.connected) << outcome.err;
}

// Another quelt-cli of this account restarted the engine with a secret this
// process cannot take: the automatic choice says so once, calls no node
// dead, takes the first connectable node and connects, ending that engine
// as one left from an earlier run.
TEST_F(ConnectCommandTest, AnEngineThatRefusesThisProcessLeavesTheFirstConnectableNode) {
  const EngineOfAnEarlierRun earlier(env_.data_dir());
  ASSERT_TRUE(earlier.started());
  earlier.refuse_this_process();
  // The pick skips a node on this machine.
  node::StandardNode local = ss("local");
  local.server = "LOCALHOST";
  testing::NodePorts listeners;
  std::vector<node::StandardNode> nodes = {local, ss("A"), ss("B")};
  for (node::StandardNode& node : std::span(nodes).subspan(1)) {
    node.server = listeners.host();
    node.port = listeners.port(true);
  }
  seed(list_of(nodes));

  const Outcome outcome = connect(kDefaults, AppSettings{});

  ASSERT_TRUE(outcome.connected) << outcome.err;
  EXPECT_TRUE(
      outcome.out.starts_with("\n  ⏱️  测速中...\n"
                              "  ⚠️ 所有节点超时，使用首个可连接节点: A\n"
                              "\n  启动引擎...\n"))
      << outcome.out;
  EXPECT_EQ(outcome.err, kEngineRestartedElsewhere);
  EXPECT_TRUE(earlier.engine()->wait_exit().has_value());
  EXPECT_EQ(CliConfig::load(data_dir()).selected_node, "A");
}

TEST_F(ConnectCommandTest, ADeadNodeInUseGetsItsFaultLinesOnce) {
  testing::NodePorts listeners;
  seed(reachable_nodes({{"A", true}, {"D", false}}, listeners));
  config_.session_json = "{}";
  ASSERT_TRUE(config_.save(data_dir()));

  const Outcome outcome = connect("\r\r" + down(2) + "\r", AppSettings{});  // the node D

  ASSERT_TRUE(outcome.connected) << outcome.err;
  EXPECT_TRUE(
      outcome.err.starts_with("  ❌ 当前节点不可用: D\n     可手动切换到以下节点：\n     - A "))
      << outcome.err;
  const auto notice = load_fault_notice(*core_);
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(notice->acked);
}

}  // namespace
}  // namespace quelt::cli
