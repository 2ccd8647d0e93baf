#include "cli/commands/invalid_session.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/cli_config.h"
#include "support/log_capture.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

CliConfig logged_in_store() {
  CliConfig config;
  config.session_json = R"({"token":"t"})";
  config.panel_url = "https://panel.example";
  config.panel_type = "V2Board";
  config.nodes_json = R"([{"name":"A"}])";
  config.selected_node = "A";
  config.node_delays = R"([["A",80]])";
  config.connected = true;
  return config;
}

TEST(HandleInvalidSession, OnlyTheInvalidSessionCodeDropsTheSessionAlone) {
  for (const std::string code : {"panel_auth_invalid", "panel_auth_bad_credentials",
                                 "panel_auth_invalid ", "", "sub_fetch_failed"}) {
    SCOPED_TRACE(code);
    testing::TempDir data;
    const std::string dir = data.path().string();
    ASSERT_TRUE(logged_in_store().save(dir));
    testing::LogCapture logs;
    ::testing::internal::CaptureStderr();
    handle_invalid_session(dir, code);
    const std::string err = ::testing::internal::GetCapturedStderr();

    CliConfig expected = logged_in_store();
    if (code == "panel_auth_invalid") {
      expected.session_json.reset();
      EXPECT_EQ(err, "  登录已失效，请重新登录\n");
      EXPECT_TRUE(
          logs.contains("WARN quelt_cli::commands: [鉴权] 面板判定登录已失效，清除本地 session"));
    } else {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(logs.lines().empty());
    }
    EXPECT_EQ(CliConfig::load(dir), expected);
  }
}

// The next menu goes by the stored session: a drop the store cannot keep
// leaves the login, and that is said.
TEST(HandleInvalidSession, ASessionTheStoreCannotDropIsSaid) {
  testing::TempDir data;
  const std::string dir = data.path().string();
  ASSERT_TRUE(logged_in_store().save(dir));
  testing::UnwritableDir read_only(data.path());
  ASSERT_FALSE(read_only.reason().empty());
  testing::LogCapture logs;
  ::testing::internal::CaptureStderr();
  handle_invalid_session(dir, "panel_auth_invalid");
  const std::string failure = cli_config_path(data.path()).string() + ": " + read_only.reason();
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "  登录已失效，请重新登录\n  ❌ 登录信息清除失败，下次启动仍是登录状态: " + failure + "\n");
  EXPECT_TRUE(logs.contains("ERROR quelt_cli::commands: [鉴权] 本地 session 清除失败: " + failure));
  EXPECT_EQ(CliConfig::load(dir), logged_in_store());
}

}  // namespace
}  // namespace quelt::cli
