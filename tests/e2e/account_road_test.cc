// The account commands of quelt-cli on a pseudo-terminal, against the stage
// of the demo: the operator's settings from a local server, the panel
// stand-in, the stand-in engine.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_config.h"
#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "platform/process.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kLoginWait{120};

class AccountRoad : public StageRoad {
 protected:
  // The subcommand's exit code and output, as a shell runs it.
  std::expected<process::Output, std::string> run_cli(std::string_view command) {
    process::SpawnOptions options{.stdin_mode = process::Stdio::null()};
    options.env_set = stage_->program_env();
    auto result = process::run({stage_->cli().string(), std::string(command)}, options,
                               std::chrono::seconds(60));
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
  }

  cli::CliConfig stored() const { return cli::CliConfig::load(stage_->data_dir().string()); }
};

TEST_F(AccountRoad, LoginAsksAgainRefusesAWrongPasswordAndStoresTheAccount) {
  const auto before = run_cli("heartbeat");
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->status.code(), 1);
  EXPECT_TRUE(before->err.ends_with("  ❌ 未登录，请先运行 quelt-cli 完成登录\n")) << before->err;

  start();
  ASSERT_TRUE(session_->choose("登录"));
  answer("邮箱", DemoStage::kEmail);
  answer("密码", "wrong");
  ASSERT_TRUE(session_->wait_for_text("  ❌ 登录失败: 邮箱或密码错误"));
  EXPECT_FALSE(stored().session_json.has_value());

  ASSERT_TRUE(session_->choose("登录"));
  answer("邮箱", "");  // asked again
  answer("邮箱", DemoStage::kEmail);
  answer("密码", DemoStage::kPassword);
  ASSERT_TRUE(session_->wait_for_text("  ✅ 获取到 2 个节点", kLoginWait)) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  排名:", kLoginWait)) << session_->screen();
  EXPECT_EQ(session_->screen().find(DemoStage::kPassword), std::string::npos);
  quit("退出");

  const cli::CliConfig account = stored();
  EXPECT_TRUE(account.session_json.has_value());
  EXPECT_EQ(account.panel_url, stage_->panel_url());
  EXPECT_EQ(account.panel_type, "v2board");
  EXPECT_TRUE(account.nodes_json.has_value());
  EXPECT_TRUE(account.node_delays.has_value());

  // The built-in document the stage gives the program configures no device guard.
  const auto heartbeat = run_cli("heartbeat");
  ASSERT_TRUE(heartbeat.has_value()) << heartbeat.error();
  EXPECT_EQ(heartbeat->status.code(), 0) << heartbeat->err;
  EXPECT_EQ(heartbeat->out, "  ℹ️  当前配置未启用 appManage\n");
}

}  // namespace
}  // namespace quelt::demo
