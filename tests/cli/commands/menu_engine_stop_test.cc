#include "cli/commands/menu_engine_stop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cli/cli_config.h"
#include "cli/shell/proxy_marker.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/fake_path.h"
#include "support/log_capture.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

// The core's stop fails; only the process check may decide.
class RefusingCore : public CoreEngineStop {
 public:
  std::expected<void, CoreError> stop_engine() override {
    return std::unexpected(CoreError::from_code("engine_stop_failed"));
  }
  void stop_standby_engine() override {}
  engine::EngineSpawns shut_engine_spawns() override { return {}; }
  engine::EngineSpawns engine_spawns_so_far() override { return {}; }
};

class MenuEngineStop : public ::testing::Test {
 protected:
  // While `running`, an engine launched for the data directory's engine
  // folder that no signal reaches; sudo does nothing.
  void engine_process(bool running) {
    if (running) engine_ = std::make_unique<testing::EngineStandIn>(data_ / "mihomo");
    fakes_.add_script("sudo", "#!/bin/sh\nexit 1\n");
  }
  std::string manual_command() const { return fmt::format("sudo kill {}", engine_->pid()); }

  void store(bool connected) {
    CliConfig config;
    config.binary_path = "/opt/qc/mihomo";
    config.connected = connected;
    ASSERT_TRUE(config.save(data_.path()));
    ASSERT_TRUE(write_proxy_marker(data_.path(), 7890).has_value());
  }

  ino_t store_inode() const {
    struct stat info {};
    ::stat(cli_config_path(data_.path()).c_str(), &info);
    return info.st_ino;
  }

  EngineStopOptions options() {
    return {.search = {},
            .sleep = [](std::chrono::milliseconds) {},
            .send_signal = [](const engine::LaunchProcess&, int) { return fs::UniqueFd(); }};
  }

  testing::TempDir data_;
  testing::FakePath fakes_;
  // Run as root, the engines looked for by pattern are those of the account
  // that ran sudo.
  testing::EnvGuard sudo_uid_{"SUDO_UID", "1234"};
  RefusingCore core_;
  std::unique_ptr<testing::EngineStandIn> engine_;
};

TEST_F(MenuEngineStop, DisconnectJudgedByTheProcessCheckClearsTheConnectionAndMarker) {
  engine_process(false);
  store(true);
  testing::LogCapture logs;
  ::testing::internal::CaptureStdout();
  disconnect_from_menu(core_, data_.path().string(), options());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n  正在断开...\n  ✅ 已断开\n"), std::string::npos) << out;
  EXPECT_FALSE(CliConfig::load(data_.path()).connected);
  EXPECT_FALSE(std::filesystem::exists(proxy_marker_path(data_.path())));
  EXPECT_TRUE(logs.contains(
      "WARN quelt_cli: [引擎] engine_stop 报错（以 kill 验证为准）: engine_stop_failed"));
}

TEST_F(MenuEngineStop, AnEngineThatSurvivesLeavesTheStoreAndHandsOverTheCommand) {
  engine_process(true);
  store(true);
  ::testing::internal::CaptureStderr();
  disconnect_from_menu(core_, data_.path().string(), options());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  ❌ 断开失败：引擎进程仍在运行（TUN 模式的 root 进程需要 sudo 权限）\n"
            "     请手动执行: " +
                manual_command() + "\n");
  EXPECT_TRUE(CliConfig::load(data_.path()).connected);
  EXPECT_TRUE(std::filesystem::exists(proxy_marker_path(data_.path())));

  ::testing::internal::CaptureStderr();
  stop_background_engine_from_menu(core_, data_.path().string(), options());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  ❌ 引擎进程仍在运行（TUN 模式的 root 进程需要 sudo 权限）\n"
            "     请手动执行: " +
                manual_command() + "\n");
}

TEST_F(MenuEngineStop, StoppingAnEngineWithoutARecordedConnectionLeavesTheStoreUnwritten) {
  engine_process(false);
  store(false);
  const ino_t before = store_inode();
  ::testing::internal::CaptureStdout();
  stop_background_engine_from_menu(core_, data_.path().string(), options());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  ✅ 后台引擎已停止\n"), std::string::npos) << out;
  EXPECT_EQ(store_inode(), before);
  EXPECT_FALSE(std::filesystem::exists(proxy_marker_path(data_.path())));
}

// A store still recording the connection is what the next start goes by:
// the engine's end is said, but not as a success.
TEST_F(MenuEngineStop, AConnectionTheStoreCannotClearIsSaidInsteadOfDone) {
  const struct {
    std::string name;
    std::function<void()> stop;
    std::string out;
  } rows[] = {
      {"disconnect", [&] { disconnect_from_menu(core_, data_.path().string(), options()); },
       "\n  正在断开...\n  已断开\n"},
      {"stop", [&] { stop_background_engine_from_menu(core_, data_.path().string(), options()); },
       "\n  正在停止后台引擎...\n  后台引擎已停止\n"},
  };
  testing::EnvGuard backed_up("_QUELT_BAK_HTTP_set", "1");  // no stale-variable warning
  engine_process(false);
  store(true);
  testing::UnwritableDir read_only(data_.path());
  ASSERT_FALSE(read_only.reason().empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::LogCapture logs;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    row.stop();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.out);
    const std::string failure = cli_config_path(data_.path()).string() + ": " + read_only.reason();
    EXPECT_EQ(err, "  ❌ 连接记录清除失败，下次启动仍记为已连接: " + failure + "\n");
    EXPECT_TRUE(logs.contains("ERROR quelt_cli: [引擎] 连接记录清除失败: " + failure));
    EXPECT_TRUE(CliConfig::load(data_.path()).connected);
  }
}

// Run as root without sudo, root's process of the path that names no
// engine folder of ours (a service run from the same file, PID 4242 to
// pgrep) is not ours to stop: the stop of our engines succeeds beside it.
TEST_F(MenuEngineStop, AsPlainRootAnUnrecordedProcessOfTheBinaryDoesNotFailTheStop) {
  engine_process(false);
  fakes_.add_script("pgrep", "#!/bin/sh\necho 4242\nexit 0\n");
  store(false);
  EngineStopOptions as_root = options();
  as_root.invoking_uid = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  stop_background_engine_from_menu(core_, data_.path().string(), as_root);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(out.find("  ✅ 后台引擎已停止\n"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(proxy_marker_path(data_.path())));
}

}  // namespace
}  // namespace quelt::cli
