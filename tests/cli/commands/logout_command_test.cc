#include "cli/commands/logout_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/cli_config.h"
#include "cli/engine/engine_process.h"
#include "cli/engine/engine_stop.h"
#include "cli/shell/proxy_marker.h"
#include "core/core_fixture.h"
#include "core/engine_entries.h"
#include "core/started_core.h"
#include "engine/api_port_hint.h"
#include "engine_double/engine_double_harness.h"
#include "platform/process.h"
#include "printed.h"
#include "support/dead_port.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/fake_path.h"
#include "support/log_capture.h"
#include "support/private_mount.h"

namespace quelt::cli {
namespace {

using testing::EnvGuard;
using testing::LogCapture;

std::string logged_in_node_list() {
  return core_testing::node_list_json({core_testing::ss_node("A", "127.0.0.2")});
}

class LogoutCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::set_api_port_hint(hint_port_.port());
    core_ = env_.create([](CoreOptions& options) {
      options.engine_start_timings.api_ready_poll = std::chrono::milliseconds(20);
    });
    ASSERT_TRUE(core_);
    config_.session_json = R"({"token":"t"})";
    config_.panel_url = "https://panel.example";
    config_.panel_type = "V2Board";
    config_.nodes_json = logged_in_node_list();
    config_.selected_node = "A";
    config_.sub_urls = std::vector<std::string>{"https://panel.example/sub"};
    config_.node_delays = R"([["A",80]])";
    config_.binary_path = env_.engine_binary().string();
    config_.port = testing::free_port();
    config_.api_port = testing::free_port();
    config_.connected = true;
    config_.tun_enabled = true;
    config_.panel_identity = "0123456789abcdef";
    ASSERT_TRUE(config_.save(data_dir()));
    ASSERT_TRUE(write_proxy_marker(data_dir(), config_.port).has_value());
  }
  void TearDown() override {
    (void)engine_stop_entry(*core_);
    engine::set_api_port_hint(0);
  }

  std::string data_dir() const { return env_.data_dir().string(); }

  // `signals_reach` false: no signal reaches the engines (they survive).
  Printed logout(bool signals_reach = true) {
    EngineStopOptions options{.search = {}, .sleep = [](std::chrono::milliseconds) {}};
    if (!signals_reach) {
      options.send_signal = [](const engine::LaunchProcess&, int) { return fs::UniqueFd(); };
    }
    return printed_by([&] { cmd_logout(*core_, data_dir(), options); });
  }

  // What the store keeps of config_ after a logout.
  CliConfig kept() const {
    CliConfig expected;
    expected.binary_path = config_.binary_path;
    expected.port = config_.port;
    expected.api_port = config_.api_port;
    expected.tun_enabled = config_.tun_enabled;
    expected.panel_identity = config_.panel_identity;
    return expected;
  }

  core_testing::TestCoreEnv env_;
  CliConfig config_;
  CoreHandle core_;
  testing::DeadPort hint_port_;  // the fallback control port: nothing answers there
};

TEST_F(LogoutCommandTest, TheEngineStopsAndOnlyTheMachinesSettingsStay) {
  ASSERT_TRUE(engine_start_entry(*core_, {.nodes_json = *config_.nodes_json,
                                          .binary_path = *config_.binary_path,
                                          .mixed_port = config_.port,
                                          .api_port = config_.api_port})
                  .has_value());
  for (const char* name : {"group_data_cache.json", "group_selections.json"}) {
    std::ofstream(env_.data_dir() / name) << "{}";
  }
  EnvGuard backed_up("_QUELT_BAK_HTTP_set", "1");  // no stale-variable warning
  LogCapture logs;

  const Printed printed = logout();

  EXPECT_EQ(printed.out, "\n  退出登录\n  断开代理...\n  ✅ 已断开\n  ✅ 已退出登录\n\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(CliConfig::load(data_dir()), kept());
  EXPECT_FALSE(std::filesystem::exists(proxy_marker_path(data_dir())));
  EXPECT_FALSE(std::filesystem::exists(env_.data_dir() / "group_data_cache.json"));
  EXPECT_FALSE(std::filesystem::exists(env_.data_dir() / "group_selections.json"));
  EXPECT_TRUE(leftover_engine_pids(data_dir(), {.invoking_uid = process::real_uid()}).empty());
  EXPECT_TRUE(
      logs.contains("INFO quelt_cli::commands: [认证] core 账号作用域已清空（删除缓存文件 2 份）"));
}

TEST_F(LogoutCommandTest, ASurvivingEngineGetsTheManualCommandAndTheAccountStillGoes) {
  testing::FakePath fakes;
  fakes.add_script("sudo", "#!/bin/sh\nexit 1\n");
  testing::EngineStandIn engine(std::filesystem::path(data_dir()) / "mihomo");
  ASSERT_TRUE(engine.started());
  EnvGuard backup("_QUELT_BAK_HTTP_set", std::nullopt);
  EnvGuard stale("ALL_PROXY", "socks5://127.0.0.1:2080");
  LogCapture logs;

  const Printed printed = logout(false);

  EXPECT_EQ(printed.err,
            fmt::format("  ⚠️  引擎进程仍在运行，请手动执行: sudo kill {}\n",
                        engine.pid()));
  EXPECT_TRUE(printed.out.starts_with("\n  退出登录\n  断开代理...\n  ✅ 已退出登录\n\n"))
      << printed.out;
  EXPECT_NE(printed.out.find("你的 shell 里残留了代理环境变量"), std::string::npos);
  EXPECT_EQ(CliConfig::load(data_dir()), kept());
  EXPECT_FALSE(std::filesystem::exists(proxy_marker_path(data_dir())));
  EXPECT_TRUE(logs.contains("ERROR quelt_cli::commands: [认证] 引擎进程未能停止，登出继续"));
}

// The next menu goes by the stored login: a logout the store cannot keep is
// not announced as done.
TEST_F(LogoutCommandTest, ALoginTheStoreCannotClearIsSaidInsteadOfDone) {
  EnvGuard backed_up("_QUELT_BAK_HTTP_set", "1");  // no stale-variable warning

  testing::UnwritableDir read_only(data_dir());
  ASSERT_FALSE(read_only.reason().empty());

  const Printed printed = logout();

  EXPECT_EQ(printed.out, "\n  退出登录\n  断开代理...\n  ✅ 已断开\n");
  EXPECT_EQ(printed.err,
            "  ❌ 登录信息清除失败，下次启动仍是登录状态: " + cli_config_path(data_dir()).string() +
                ": " + read_only.reason() + "\n\n");
  EXPECT_EQ(CliConfig::load(data_dir()), config_);
}

}  // namespace
}  // namespace quelt::cli
