/*
 * Tests proxy-mode switching. proxy_mode_from_text lowercases its text and maps anything
 * unrecognised to Rule. engine_set_mode switches the running engine, updates the session, and
 * stores encrypted UI preferences. The fixture's started core provides an engine with a control
 * API and a group-state record that counts cleanups and can be made to fail. Without an engine,
 * the switch fails, the session mode is rolled back, and the stored preferences are left
 * untouched.
 */
#include "core/lifecycle/proxy_mode_switch.h"

#include <gtest/gtest.h>

#include <string>

#include "core/started_core.h"
#include "core/ui_prefs.h"
#include "foundation/storage_crypto.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

using config::ProxyMode;

TEST(ProxyModeFromText, LowerCasesAndDefaultsToRule) {
  const struct {
    std::string_view text;
    ProxyMode mode;
  } cases[] = {
      {"GLOBAL", ProxyMode::Global}, {"Global", ProxyMode::Global}, {"Direct", ProxyMode::Direct},
      {"direct", ProxyMode::Direct}, {"rule", ProxyMode::Rule},     {"RULE", ProxyMode::Rule},
      {"", ProxyMode::Rule},         {"proxy", ProxyMode::Rule},    {" global", ProxyMode::Rule},
  };
  // Only case is folded: " global" keeps its leading space and falls back to Rule, and so do the
  // empty text and "proxy".
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(config::proxy_mode_from_text(row.text), row.mode);
  }
}

class ProxyModeSwitchTest : public core_testing::StartedCoreTest {
 protected:
  std::string stored_prefs() const {
    const auto path = ui_prefs_path(env_.data_dir().string());
    return std::filesystem::exists(path) ? testing::read_text_file(path) : "<none>";
  }
  // Reads the session's numeric mode under the session lock.
  static std::uint8_t session_mode(QueltCore& core) {
    return lock_recover(core.session, "session")->proxy_mode;
  }
};

TEST_F(ProxyModeSwitchTest, SwitchesTheEngineAndStoresThePreferences) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(current_proxy_mode(*core), "rule");
  const int cleanups_before = group_state_->cleanups;
  testing::LogCapture logs;

  // The raw text "Direct" is logged as given next to its lowercased form, and the lowercased form
  // is what comes back.
  const auto mode = engine_set_mode(*core, "Direct");

  ASSERT_TRUE(mode.has_value()) << to_string(mode.error());
  EXPECT_EQ(*mode, "direct");
  EXPECT_EQ(current_proxy_mode(*core), "direct");
  EXPECT_TRUE(logs.contains("[QueltCore] engine_set_mode: Direct -> direct, 引擎=mihomo"));
  // Checks the mode through the engine's own /configs endpoint, not only the core's record of it.
  const auto [status, configs] = control_get(session_api_port(*core), "/configs");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(json::parse(configs)->value("mode", ""), "direct");
  EXPECT_EQ(decrypt_for_storage(stored_prefs()),
            R"({"allow_lan":false,"block_ads":true,"custom_dns_url":null,)"
            R"("engine_override":null,"proxy_mode":"direct"})");
  // A successful switch runs exactly one group-state cleanup.
  EXPECT_EQ(group_state_->cleanups, cleanups_before + 1);
  EXPECT_EQ(env_.telemetry().scope_snapshot()["tags"].value("engine.mode", ""), "direct");
}

TEST_F(ProxyModeSwitchTest, AFailingCleanupStillSwitches) {
  const CoreHandle core = started_core();
  ASSERT_NE(core, nullptr);
  // A cleanup failure is tolerated: the mode still changes and the preferences are still written.
  group_state_->fail_cleanup = true;

  const auto mode = engine_set_mode(*core, "GLOBAL");

  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(*mode, "global");
  EXPECT_NE(decrypt_for_storage(stored_prefs()).find(R"("proxy_mode":"global")"),
            std::string::npos);
}

TEST_F(ProxyModeSwitchTest, WithoutAnEngineRollsBackAndLeavesTheStoreAlone) {
  const CoreHandle core = make_core();
  ASSERT_NE(core, nullptr);
  // The rollback log below names this stored value 2 as global, so a rollback back to 2 shows up
  // in the log as well as in the session.
  lock_recover(core->session, "session")->proxy_mode = 2;
  save_ui_prefs(core->data_dir(), core->session);
  const std::string stored = stored_prefs();
  testing::LogCapture logs;

  const auto mode = engine_set_mode(*core, "direct");

  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().code, "engine_switch_mode_failed");
  EXPECT_EQ(session_mode(*core), 2);
  // The file's contents match byte for byte, so a failed switch does not rewrite the store.
  EXPECT_EQ(stored_prefs(), stored);
  EXPECT_TRUE(
      logs.contains("[QueltCore] engine_set_mode 失败,已回滚 session.proxy_mode "
                    "attempted=direct rolled_back_to=global"));
}

}  // namespace
}  // namespace quelt
