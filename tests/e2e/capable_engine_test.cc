// quelt-cli run by an ordinary account whose engine was given low ports
// with setcap (cap_net_bind_service+ep), as users give mihomo low ports or
// TUN without sudo. Such an engine cannot be inspected even by its own
// account, so its listeners are told by their sockets' account: the
// login's delay test and 测速 measure the nodes, a connect succeeds,
// `proxy-port` names the port, and 断开连接 leaves nothing running.
//
// The stage is handed to the foreign account (its HOME, the stand-in
// engine's directory), and the program runs as that account on the
// terminal.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/file_capabilities.h"
#include "support/foreign_account.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kCapableRoadWait{120};

class CapableEngine : public StageRoad {
 protected:
  void SetUp() override {
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::remove(stage_->engine_path());
    const auto copied = testing::copy_with_capabilities(ENGINE_DOUBLE_PATH, stage_->engine_path(),
                                                        "cap_net_bind_service+ep");
    if (!copied) GTEST_SKIP() << copied.error();
    if (const std::string why = hand_stage_to_foreign_account(); !why.empty()) GTEST_SKIP() << why;
  }

  // `quelt-cli proxy-port` as the account's shell wrapper runs it.
  process::Output proxy_port() const {
    std::vector<std::string> argv = launcher_;
    argv.push_back(program_.string());
    argv.push_back("proxy-port");
    auto ran =
        process::run(argv, {.stdin_mode = process::Stdio::null(), .env_set = stage_->program_env()},
                     std::chrono::seconds(30));
    if (!ran) {
      ADD_FAILURE() << "proxy-port: " << ran.error().message();
      return {.status = process::ExitStatus::from_wait_status(0xff00)};
    }
    return std::move(*ran);
  }

  // The program acts for the account it runs as, not for one it was
  // started from through sudo.
  testing::EnvGuard no_sudo_uid_{"SUDO_UID", std::nullopt};
  testing::EnvGuard no_sudo_user_{"SUDO_USER", std::nullopt};
};

TEST_F(CapableEngine, ItsAccountMeasuresConnectsFindsThePortAndDisconnects) {
  start();
  ASSERT_NO_FATAL_FAILURE(log_in_and_measure(kCapableRoadWait));

  for (std::string_view label :
       {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
    ASSERT_TRUE(session_->choose(label, kCapableRoadWait)) << session_->screen();
  }
  ASSERT_TRUE(session_->wait_for_text("可管理连接", kCapableRoadWait)) << session_->screen();
  const auto connected = session_->wait_exit(kCapableRoadWait);
  ASSERT_TRUE(connected && connected->success()) << session_->screen();

  const process::Output port = proxy_port();
  EXPECT_EQ(port.out, fmt::format("{}\n", stage_->proxy_port()));
  EXPECT_EQ(port.status.code(), 0) << port.err;

  start();
  ASSERT_TRUE(session_->choose("断开连接")) << session_->screen();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 已断开", kCapableRoadWait)) << session_->screen();
  quit_leaving_nothing();
}

}  // namespace
}  // namespace quelt::demo
