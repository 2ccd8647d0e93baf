/*
 * Checks the heartbeat subcommand, which reports this device to the operator's server and prints
 * the verdict. Each test stores a login for a panel, replaces the built-in settings copy through
 * an environment variable, and sets the report server's answer. The heartbeat helper runs the
 * command with a core handed in and a sleep hook that waits until the guard has a verdict, or
 * until a given condition holds. Exit code 0 means reported or nothing to report, 1 means no
 * result or no login or provider, and 2 means the device is restricted.
 */
#include "cli/commands/heartbeat_command.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_config.h"
#include "cli/commands/provider_address.h"
#include "core/guard/guard_fixture.h"
#include "core/session/session.h"
#include "foundation/storage_crypto.h"
#include "support/env_guard.h"
#include "support/panel_stand_in.h"

namespace quelt::cli {
namespace {

using testing::Answer;

// The outcome of one run of the command. The exit code stays -1 unless the command returned, and
// waited tells whether the command slept at all.
struct Reported {
  int exit_code = -1;
  std::string out;
  std::string err;
  bool waited = false;
};

// The device guard of a test core talks only to local servers; the stored
// login belongs to a panel stand-in.
class HeartbeatCommandTest : public guard_testing::GuardFixture {
 protected:
  std::string data_dir() const { return env_.data_dir().string(); }

  // Stores a V2Board session for the local panel. Without it the command stops at its
  // not-logged-in check.
  void log_in_locally() {
    CliConfig config;
    config.session_json = session_to_json({.token = std::string(testing::PanelStandIn::kToken),
                                           .panel_url = panel_.url(),
                                           .panel_type = panel::PanelType::V2Board});
    ASSERT_TRUE(config.save(data_dir()));
  }

  // The built-in copy of the settings for the following runs, replaced as a
  // user replaces it for a run.
  void use_bundled_copy(std::string_view document) {
    // The old guard is dropped before the new one is made, so the variable is never held by two
    // guards at once.
    bundled_copy_.reset();
    bundled_copy_.emplace("QUELT_BUNDLED_APP_CONFIG", document);
  }

  // Runs the subcommand; its wait ends once `reported` holds (by default:
  // once the guard has a verdict).
  Reported heartbeat(std::function<bool()> reported = {}) {
    // By default the wait ends once the guard status holds blocked_at, which is how a verdict
    // shows up here.
    if (!reported) reported = [this] { return status().find("blocked_at") != std::string::npos; };
    Reported outcome;
    const HeartbeatOptions options{
        .start_core = [this](const std::string&) -> std::expected<CoreHandle, CoreError> {
          return core_;
        },
        .sleep =
            [&](std::chrono::milliseconds) {
              outcome.waited = true;
              // A sleep is where the command waits for the report. Here it blocks until the
              // condition holds, so results do not depend on timing.
              EXPECT_TRUE(eventually(reported));
            }};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    outcome.exit_code = cmd_heartbeat(data_dir(), options);
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // A settings document whose deviceLimit holds the guard configuration of the test.
  std::string device_limit() const { return R"({"deviceLimit":)" + config_json() + "}"; }

  testing::PanelStandIn panel_{"alice@example.com", "pw", {{"A", true}}};
  std::optional<testing::EnvGuard> bundled_copy_;
};

TEST_F(HeartbeatCommandTest, ReportsTheVerdictOfTheLoop) {
  struct Row {
    std::string answer;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {R"({"allowed":false,"matched_rule":"x","message":""})", 2, "  正在上报心跳...\n",
       "  ⚠️  设备使用受限 [x]\n"},
      {R"({"allowed":true,"online_count":3,"device_limit":-1})", 0,
       "  正在上报心跳...\n  ✅ 上报成功 (在线 3/0)\n", ""},
  };
  log_in_locally();
  // The copy in its stored form, as a build holds it.
  use_bundled_copy(encrypt_for_storage(device_limit()).value());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    report_.answer("POST", "/rp/cli.linux.brenmor", verdict_answer(row.answer));
    const Reported reported = heartbeat();
    EXPECT_EQ(reported.exit_code, row.exit_code);
    EXPECT_EQ(reported.out, row.out);
    EXPECT_EQ(reported.err, row.err);
  }
}

TEST_F(HeartbeatCommandTest, NoVerdictWithinTheWaitIsNoSuccess) {
  log_in_locally();
  report_.answer("POST", "/rp/cli.linux.brenmor", Answer::text(503, "busy"));
  use_bundled_copy(device_limit());
  // The condition holds at once, so the wait ends before any verdict arrives, since the server
  // keeps answering 503.
  const Reported reported = heartbeat([] { return true; });
  // Having no verdict is an error, with exit code 1, because the device limit cannot be confirmed.
  EXPECT_EQ(reported.exit_code, 1);
  EXPECT_EQ(reported.out, "  正在上报心跳...\n");
  EXPECT_EQ(
      reported.err,
      "  ⚠️  心跳未确认（未收到上报结果），无法确认设备是否受限\n");
}

// The report is encrypted, the operator's server answers in clear: its
// verdict is read all the same.
TEST_F(HeartbeatCommandTest, APlainVerdictToAnEncryptedReportIsRead) {
  log_in_locally();
  report_.answer(
      "POST", "/rp/cli.linux.brenmor",
      Answer::text(200, R"({"allowed":false,"matched_rule":"r1","message":"too many devices"})"));
  use_bundled_copy(device_limit());
  const Reported reported = heartbeat();
  EXPECT_EQ(reported.exit_code, 2);
  EXPECT_EQ(reported.out, "  正在上报心跳...\n");
  EXPECT_EQ(reported.err, "  ⚠️  设备使用受限 [r1]\n     原因: too many devices\n");
  // The report was sent as text/plain, the encrypted form, even though the answer came back as
  // plain JSON.
  EXPECT_EQ(report_.requests().at(0).header("Content-Type"), "text/plain");
}

TEST_F(HeartbeatCommandTest, WithoutLoginOrDeviceGuardNothingIsReported) {
  // No provider at all: the line says so instead.
  use_bundled_copy("");
  std::optional<testing::EnvGuard> settings_urls;
  settings_urls.emplace("QUELT_APP_CONFIG_URLS", "");
  Reported reported = heartbeat();
  EXPECT_EQ(reported.exit_code, 1);
  EXPECT_EQ(reported.err, kNoProviderAddressLine);

  settings_urls.reset();
  settings_urls.emplace("QUELT_APP_CONFIG_URLS", panel_.url() + "/app.json");
  use_bundled_copy(device_limit());
  reported = heartbeat();
  EXPECT_EQ(reported.exit_code, 1);
  EXPECT_EQ(reported.err, "  ❌ 未登录，请先运行 quelt-cli 完成登录\n");
  // Without a login, the panel is never contacted.
  EXPECT_TRUE(panel_.requests().empty());

  log_in_locally();
  // Settings without appManage give nothing to report. The command exits 0 without waiting and
  // sends no report.
  use_bundled_copy(R"({"apiSettings":{}})");
  reported = heartbeat();
  EXPECT_EQ(reported.exit_code, 0);
  EXPECT_EQ(reported.out, "  ℹ️  当前配置未启用 appManage\n");
  EXPECT_FALSE(reported.waited);
  EXPECT_TRUE(report_.requests().empty());
}

TEST_F(HeartbeatCommandTest, ARefusedLoginIsDroppedBeforeTheReport) {
  log_in_locally();
  panel_.revoke_logins();
  // The login is checked with the panel before any report, and the refused session is removed from
  // the stored config.
  use_bundled_copy("{}");
  const Reported reported = heartbeat();
  EXPECT_EQ(reported.exit_code, 0);
  EXPECT_EQ(reported.err, "  登录已失效，请重新登录\n");
  EXPECT_FALSE(CliConfig::load(data_dir()).session_json.has_value());
}

}  // namespace
}  // namespace quelt::cli
