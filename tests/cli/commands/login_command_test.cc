#include "cli/commands/login_command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_config.h"
#include "cli/commands/provider_address.h"
#include "cli/engine/api_health.h"
#include "core/core_fixture.h"
#include "core/engine_entries.h"
#include "core/started_core.h"
#include "engine/api_port_hint.h"
#include "engine_double/engine_double_harness.h"
#include "printed.h"
#include "support/dead_port.h"
#include "support/env_guard.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/private_mount.h"
#include "support/pty_driver.h"

namespace quelt::cli {
namespace {

using testing::Answer;
using testing::LogCapture;

constexpr std::string_view kLoginPath = "/api/v1/passport/auth/login";

std::string fetched_node_list() {
  return core_testing::node_list_json({core_testing::ss_node("A", "127.0.0.2")});
}

// A test core with the stand-in engine findable as `mihomo`, a V2Board
// panel stand-in, a pseudo-terminal for the prompts, and follow-ups that
// record their calls (the node fetch stores one node).
class LoginCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::set_api_port_hint(hint_port_.port());
    config_.port = testing::free_port();
    config_.api_port = testing::free_port();
    ASSERT_TRUE(config_.save(data_dir()));
    core_ = env_.create([](CoreOptions& options) {
      options.engine_start_timings.api_ready_poll = std::chrono::milliseconds(20);
    });
    ASSERT_TRUE(core_);
    settings_.primary_api_url = panel_.url("");
    settings_.panel_type = "v2board";
  }
  void TearDown() override {
    (void)engine_stop_entry(*core_);
    engine::set_api_port_hint(0);
  }

  std::string data_dir() const { return env_.data_dir().string(); }

  LoginOptions options() {
    LoginOptions options{
        .open_terminal =
            [this] { return PromptTerminal::borrow(pty_.terminal_fd(), pty_.terminal_fd()); },
        .engine = {.search = {.system_dirs = {env_.engine_binary().parent_path()}},
                   .sleep =
                       [](std::chrono::milliseconds pause) {
                         std::this_thread::sleep_for(pause / 10);
                       }},
        .follow_ups = {}};
    options.follow_ups.fetch_nodes = [this](QueltCore&, const std::string& dir, const AppSettings&,
                                            const std::string& session_json) {
      fetched_with_.push_back(session_json);
      CliConfig config = CliConfig::load(dir);
      config.nodes_json = fetched_node_list();
      ASSERT_TRUE(config.save(dir));
    };
    options.follow_ups.delay_test = [this](QueltCore&, const std::string&, const AppSettings&) {
      ++delay_tests_;
    };
    return options;
  }

  // Runs the login; types `email` and `password` at their prompts (none
  // when empty).
  Printed login(std::string_view email, std::string_view password,
                const std::optional<LoginOptions>& given = std::nullopt) {
    const LoginOptions used = given ? *given : options();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto run =
        std::async(std::launch::async, [&] { cmd_login(*core_, data_dir(), settings_, used); });
    if (!email.empty()) {
      EXPECT_TRUE(pty_.wait_for_output("邮箱: "));
      pty_.send(email);
      EXPECT_TRUE(pty_.wait_for_output("密码: "));
      pty_.send(password);
    }
    run.get();
    Printed outcome;
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  static void expect_no_secret(const LogCapture& logs) {
    for (const std::string& line : logs.lines()) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find("alice@"), std::string::npos) << line;
    }
  }

  core_testing::TestCoreEnv env_;
  testing::HttpServer panel_;
  AppSettings settings_;
  CliConfig config_;
  CoreHandle core_;
  testing::DeadPort hint_port_;  // the fallback control port: nothing answers there
  testing::PtyDriver pty_{testing::PtyOptions{.columns = 80, .rows = 24}};
  std::vector<std::string> fetched_with_;
  int delay_tests_ = 0;
};

TEST_F(LoginCommandTest, StoresTheSessionAndPreparesTheAccount) {
  panel_.answer("POST", std::string(kLoginPath),
                Answer::text(200, R"({"data":{"auth_data":"tok-SECRET"}})"));
  LogCapture logs;

  // An empty answer asks again.
  const Printed outcome = login("\ralice@example.com\r", "\rSECRET-pw\r");

  EXPECT_EQ(outcome.out,
            "\n登录\n\n\n  ⏳ 登录中...\n  ✅ 登录成功！\n  正在拉取订阅...\n  启动引擎...\n");
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(panel_.requests().size(), 1u);
  EXPECT_EQ(panel_.requests()[0].body, R"({"email":"alice@example.com","password":"SECRET-pw"})");

  const CliConfig stored = CliConfig::load(data_dir());
  ASSERT_TRUE(stored.session_json.has_value());
  EXPECT_NE(stored.session_json->find(R"("token":"tok-SECRET")"), std::string::npos);
  EXPECT_EQ(stored.panel_url, settings_.primary_api_url);
  EXPECT_EQ(stored.panel_type, "v2board");
  EXPECT_EQ(fetched_with_, std::vector<std::string>{*stored.session_json});
  // The standby engine runs the fetched node list; the delay test followed.
  EXPECT_EQ(stored.binary_path, env_.engine_binary().string());
  EXPECT_TRUE(api_health_check(data_dir(), config_.api_port));
  EXPECT_FALSE(stored.connected);
  EXPECT_EQ(delay_tests_, 1);

  EXPECT_TRUE(logs.contains(fmt::format(
      "INFO quelt_cli::commands: [认证] 面板地址: 127.0.0.1:{}, 类型=v2board", panel_.port())));
  EXPECT_TRUE(logs.contains("INFO quelt_cli::commands: [认证] 登录成功: 邮箱=ali***@example.com"));
  EXPECT_TRUE(logs.contains("INFO quelt_cli::commands: [测速] 登录后自动测速开始"));
  expect_no_secret(logs);
  EXPECT_EQ(pty_.output().find("SECRET"), std::string::npos);
}

TEST_F(LoginCommandTest, AStandbyEngineThatCannotStartIsNotStartedAgainByTheDelayTest) {
  panel_.answer("POST", std::string(kLoginPath),
                Answer::text(200, R"({"data":{"auth_data":"t"}})"));
  testing::EnvGuard exits("ENGINE_DOUBLE_EXIT_CODE", "1");
  testing::EnvGuard last_words("ENGINE_DOUBLE_EXTRA_OUTPUT", "level=fatal msg=\"bind failed\"");
  LogCapture logs;

  const Printed outcome = login("alice@example.com\r", "pw\r");

  EXPECT_EQ(outcome.err, "  ❌ 引擎启动失败: level=fatal msg=\"bind failed\"\n");
  EXPECT_EQ(delay_tests_, 0);
  EXPECT_TRUE(logs.contains("[测速] 引擎启动失败，跳过登录后自动测速"));
}

// A login the store cannot keep is gone at the next menu: it is not
// announced, and nothing is fetched or started for it.
TEST_F(LoginCommandTest, ASessionTheStoreCannotKeepEndsTheLoginWithTheReason) {
  panel_.answer("POST", std::string(kLoginPath),
                Answer::text(200, R"({"data":{"auth_data":"tok-SECRET"}})"));
  LogCapture logs;

  testing::UnwritableDir read_only(data_dir());
  ASSERT_FALSE(read_only.reason().empty());

  const Printed outcome = login("alice@example.com\r", "pw\r");

  const std::string failure = cli_config_path(data_dir()).string() + ": " + read_only.reason();
  EXPECT_EQ(outcome.out, "\n登录\n\n\n  ⏳ 登录中...\n");
  EXPECT_EQ(outcome.err, "  ❌ 登录信息保存失败，本次登录未保留: " + failure + "\n");
  EXPECT_EQ(CliConfig::load(data_dir()), config_);
  EXPECT_TRUE(fetched_with_.empty());
  EXPECT_EQ(delay_tests_, 0);
  EXPECT_TRUE(
      logs.contains("ERROR quelt_cli::commands: [认证] 会话保存失败，登录未保留: "
                    "邮箱=ali***@example.com, 错误=" +
                    failure));
  expect_no_secret(logs);
}

TEST_F(LoginCommandTest, AWrongPasswordStoresNothing) {
  panel_.answer("POST", std::string(kLoginPath),
                Answer::text(500, R"({"message":"邮箱或密码错误"})"));
  // User info in the panel address never reaches the log.
  settings_.primary_api_url = fmt::format("http://ops:SECRET@127.0.0.1:{}", panel_.port());
  LogCapture logs;

  const Printed outcome = login("alice@example.com\r", "SECRET\r");

  EXPECT_EQ(outcome.out, "\n登录\n\n\n  ⏳ 登录中...\n");
  EXPECT_EQ(outcome.err, "  ❌ 登录失败: 邮箱或密码错误\n");
  EXPECT_EQ(CliConfig::load(data_dir()), config_);
  EXPECT_TRUE(fetched_with_.empty());
  EXPECT_EQ(delay_tests_, 0);
  EXPECT_TRUE(
      logs.contains("ERROR quelt_cli::commands: [认证] 登录失败: 邮箱=ali***@example.com, "
                    "错误=panel_auth_bad_credentials"));
  EXPECT_TRUE(logs.contains(fmt::format(
      "INFO quelt_cli::commands: [认证] 面板地址: 127.0.0.1:{}, 类型=v2board", panel_.port())));
  expect_no_secret(logs);
}

TEST_F(LoginCommandTest, NoPanelAddressOrNoTerminalEndsBeforeThePanel) {
  struct Row {
    std::string name;
    std::string settings_urls;
    std::string panel_url;
    bool terminal;
    std::string err;
  };
  const Row rows[] = {
      {"settings without panel", panel_.url("/app.json"), "", true,
       "  ❌ 配置中未找到面板地址\n"},
      {"no provider at all", "", "", true, std::string(kNoProviderAddressLine)},
      {"no terminal", "", panel_.url(""), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::EnvGuard settings_urls("QUELT_APP_CONFIG_URLS", row.settings_urls);
    settings_.primary_api_url = row.panel_url;
    LoginOptions given = options();
    bool asked = false;
    given.open_terminal = [&]() -> PromptResult<PromptTerminal> {
      asked = true;
      if (row.terminal) return PromptTerminal::borrow(pty_.terminal_fd(), pty_.terminal_fd());
      return std::unexpected(
          PromptError{PromptError::Kind::NoTerminal, "stderr is not a terminal"});
    };

    const Printed outcome = login("", "", given);

    EXPECT_EQ(outcome.out, "\n登录\n\n");
    EXPECT_EQ(outcome.err, row.err);
    EXPECT_EQ(asked, !row.panel_url.empty());
    EXPECT_TRUE(panel_.requests().empty());
    EXPECT_EQ(CliConfig::load(data_dir()), config_);
  }
}

TEST_F(LoginCommandTest, TheAutomaticTestWaitsForBothSwitches) {
  panel_.answer("POST", std::string(kLoginPath),
                Answer::text(200, R"({"data":{"auth_data":"t"}})"));
  settings_.delay_test.auto_test = false;
  LoginOptions given = options();
  given.follow_ups.fetch_nodes = nullptr;  // no nodes: no standby engine either
  LogCapture logs;

  const Printed outcome = login("alice@example.com\r", "pw\r", given);

  EXPECT_EQ(outcome.out, "\n登录\n\n\n  ⏳ 登录中...\n  ✅ 登录成功！\n  正在拉取订阅...\n");
  EXPECT_EQ(delay_tests_, 0);
  EXPECT_TRUE(logs.contains(
      "INFO quelt_cli::commands: [测速] 登录后自动测速被 OSS 短路: enabled=true, auto_test=false"));
}

}  // namespace
}  // namespace quelt::cli
