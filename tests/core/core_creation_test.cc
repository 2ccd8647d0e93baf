/*
 * Exercises create_quelt_core end to end through the test environment. It checks the session and
 * cached defaults of a fresh core, and the statics' single slot for the current core: how it is
 * filled, replaced, released, and lost when its lock is poisoned. It also checks the config handed
 * to the init_logger hook, the install id and panel telemetry adapter, the engine override read
 * from ui_prefs.json, and removal of oversized raw engine logs at startup. Each test builds its
 * own TestCoreEnv, so statics and data directories are never shared between tests.
 */
#include "core/core_creation.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/core_fixture.h"
#include "panel/panel_telemetry.h"
#include "platform/fs.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

using core_testing::TestCoreEnv;

TEST(CoreCreation, FreshCoreHasSessionDefaultsAndIsTheCurrentOne) {
  TestCoreEnv env;
  // Before any core is created the slot is empty.
  EXPECT_EQ(current_core(env.statics()), nullptr);

  // File logging off, with empty log level and log directory.
  auto created = create_quelt_core(env.data_dir().string(), false, "", "", env.options());
  ASSERT_TRUE(created.has_value());
  CoreHandle core = std::move(*created);
  {
    auto session = lock_recover(core->session, "session");
    EXPECT_EQ(session->proxy_mode, 0);
    EXPECT_EQ(session->mixed_port, 2080);
    EXPECT_EQ(session->api_port, 9091);
    EXPECT_FALSE(session->tun_enabled);
    EXPECT_TRUE(session->block_ads);
    EXPECT_FALSE(session->allow_lan);
    EXPECT_FALSE(session->nodes_json.has_value());
  }
  EXPECT_EQ(*lock_recover(core->cached_user_info, "cached_user_info"), "{}");
  EXPECT_TRUE(*lock_recover(core->cached_show_node_rate, "cached_show_node_rate"));
  EXPECT_EQ(lock_recover(core->cached_delay_test, "cached_delay_test")->test_url,
            "https://www.gstatic.com/generate_204");
  EXPECT_EQ(lock_recover(core->cached_user_sub_cfg, "cached_user_sub_cfg")->max_count, 5u);
  EXPECT_EQ(core->stop_epoch.load(), 0u);

  EXPECT_EQ(current_core(env.statics()), core);
  // release_core nulls the caller's handle as well as emptying the slot.
  release_core(core);
  EXPECT_EQ(core, nullptr);
  EXPECT_EQ(current_core(env.statics()), nullptr);
}

TEST(CoreCreation, SecondCoreReplacesTheFirstInTheSlot) {
  TestCoreEnv env;
  CoreHandle first = env.create();
  // Both handles stay alive because the environment keeps every core it creates, but only the
  // newest one is current.
  CoreHandle second = env.create();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(current_core(env.statics()), second);
}

TEST(CoreCreation, PoisonedSlotYieldsNoCore) {
  TestCoreEnv env;
  CoreHandle core = env.create();
  try {
    // The guard is still held when the exception unwinds, which the test relies on to poison the
    // slot's lock. After that, current_core returns null even though a core is stored.
    auto slot = env.statics().core_slot.lock_plain();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(current_core(env.statics()), nullptr);
}

TEST(CoreCreation, LoggerConfigTreatsBlankLevelAsAbsent) {
  struct Row {
    bool file_logging;
    std::string level;
    std::optional<std::string> want_level;
    std::optional<std::string> want_dir;
  };
  // A blank level " \t" counts as absent while the directory still passes through when file
  // logging is on. With file logging off, neither a level nor a directory reaches the config.
  const Row rows[] = {
      {true, "warn", "warn", "/logs"},
      {true, " \t", std::nullopt, "/logs"},
      {false, "", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    TestCoreEnv env;
    std::optional<LoggerConfig> seen;
    CoreOptions options = env.options();
    // Replaces the environment's no-op logger hook so the config handed to it can be inspected.
    options.init_logger = [&seen](const LoggerConfig& config) { seen = config; };
    auto core = create_quelt_core(env.data_dir().string(), row.file_logging, row.level, "/logs",
                                  std::move(options));
    ASSERT_TRUE(core.has_value());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->enable_file_logging, row.file_logging);
    EXPECT_EQ(seen->log_level, row.want_level);
    EXPECT_EQ(seen->log_dir, row.want_dir);
  }
}

TEST(CoreCreation, WritesInstallIdAndInstallsPanelTelemetry) {
  TestCoreEnv env;
  testing::LogCapture logs;
  CoreHandle core = env.create();
  // The install id file is written into the data directory during creation.
  EXPECT_TRUE(fs::exists(env.data_dir() / ".install_id"));
  EXPECT_TRUE(logs.contains("▶ FFI 入口：初始化 QueltCore"));
  EXPECT_TRUE(logs.contains("✓ QueltCore 初始化完成"));

  // The process-wide adapter forwards tags into the environment's recording telemetry. The same
  // scope carries the install id, which must equal the file's contents, read with a 4096-byte cap.
  auto adapter = panel::panel_telemetry();
  ASSERT_NE(adapter, nullptr);
  adapter->set_tag("panel.last_error", "timeout");
  const json::Value scope = env.telemetry().scope_snapshot();
  EXPECT_EQ(scope["tags"]["panel.last_error"], "timeout");
  auto id = fs::read_file(env.data_dir() / ".install_id", 4096);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(scope["tags"]["device.install_id"], *id);
}

TEST(CoreCreation, OverrideFromUiPrefsIsLogged) {
  TestCoreEnv env;
  // Surrounding spaces and mixed case in the override are normalized, giving "mihomo".
  testing::write_text_file(env.data_dir() / "ui_prefs.json", R"({"engine_override":" MiHoMo "})");
  testing::LogCapture logs;
  CoreHandle core = env.create();
  EXPECT_TRUE(logs.contains("启动引擎已确定 default_engine=mihomo from_override=true"));
}

TEST(CoreCreation, RemovesOversizedRawEngineLogsOfTheDataRoot) {
  TestCoreEnv env;
  const std::filesystem::path engine_dir = env.data_dir() / "mihomo";
  std::filesystem::create_directories(engine_dir);
  testing::write_text_file(engine_dir / "mihomo-stdio.log", "x");
  // 16u << 20 is 16777216 bytes, and one more byte gives 16777217, the amount the log reports as
  // freed. The small log beside it is kept.
  std::filesystem::resize_file(engine_dir / "mihomo-stdio.log", (16u << 20) + 1);
  testing::write_text_file(engine_dir / "mihomo-tun.log", "small");
  testing::LogCapture logs;

  CoreHandle core = env.create();

  EXPECT_FALSE(fs::exists(engine_dir / "mihomo-stdio.log"));
  EXPECT_TRUE(fs::exists(engine_dir / "mihomo-tun.log"));
  EXPECT_TRUE(logs.contains("[QueltCore] 已清理超限引擎裸日志 engine=mihomo freed=16777217"));
}

}  // namespace
}  // namespace quelt
