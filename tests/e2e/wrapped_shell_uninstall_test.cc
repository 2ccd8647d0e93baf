// Uninstall from a shell that loaded the wrapper while connected, answering
// the data question with the default N: the engine is stopped and that
// shell is left with no proxy variables, although the program the wrapper
// calls is gone by then.
//
// The shell is bash on the stage's terminal; `uninstall` removes the program
// file it runs from, so the road runs a copy of the program under a name of
// its own (its data directory is named after it).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/shell/proxy_marker.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kShellRoadWait{120};

// $1: the program's name, found on PATH; $2: where the shell notes its
// proxy variables. The shell starts with none, loads the wrapper, runs the
// menu (to log in and connect), then uninstall; each time it notes the
// variables named like a proxy.
constexpr std::string_view kShellScript = R"sh(unset $(compgen -e | grep -i proxy)
eval "$("$1" shell-init)"
"$1"
env | grep -i proxy > "$2/connected"
"$1" uninstall
env | grep -i proxy > "$2/uninstalled"
)sh";

class WrappedShellUninstall : public StageRoad {
 protected:
  void SetUp() override {
    StageRoad::SetUp();
    if (HasFatalFailure()) return;
    move_to_program_copy();
    std::filesystem::create_directories(notes());
  }

  std::filesystem::path notes() const { return stage_->root() / "shell-notes"; }

  // bash running kShellScript on the stage's terminal, the program's copy
  // first on its PATH.
  void start_shell() {
    auto env = stage_->program_env();
    for (auto& [name, value] : env) {
      if (name == "PATH") value = program_.parent_path().string() + ":" + value;
    }
    session_ = std::make_unique<ScreenSession>(
        std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-c",
                                 std::string(kShellScript), "bash", std::string(kProgramCopyName),
                                 notes().string()},
        std::move(env));
    ASSERT_TRUE(session_->started());
    ASSERT_TRUE(session_->wait_for_text(kMenuHeading, kShellRoadWait)) << session_->screen();
  }

  // Run as root, the program acts for nobody else: the start-up files of
  // the user behind sudo stay out of the uninstall.
  testing::EnvGuard no_sudo_uid_{"SUDO_UID", std::nullopt};
  testing::EnvGuard no_sudo_user_{"SUDO_USER", std::nullopt};
};

TEST_F(WrappedShellUninstall, TheShellKeepsNoProxyVariables) {
  ASSERT_NO_FATAL_FAILURE(start_shell());
  type_login();
  ASSERT_TRUE(session_->wait_for_text("> 连接代理", kShellRoadWait)) << session_->screen();
  for (std::string_view label :
       {"连接代理", "否 (系统代理模式)", "规则模式", "自动选择 (测速选最快)"}) {
    ASSERT_TRUE(session_->choose(label, kShellRoadWait)) << session_->screen();
  }
  ASSERT_TRUE(session_->wait_for_text("可管理连接", kShellRoadWait)) << session_->screen();
  answer("是否删除配置和日志", "");
  const auto status = session_->wait_exit(kShellRoadWait);
  ASSERT_TRUE(status.has_value()) << session_->screen();

  const std::string screen = session_->screen();
  EXPECT_NE(screen.find("  ✅ 引擎已停止"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  保留 " + copy_data_dir().string()), std::string::npos) << screen;
  EXPECT_FALSE(std::filesystem::exists(program_)) << "uninstall left the program's copy";
  EXPECT_FALSE(std::filesystem::exists(cli::proxy_marker_path(copy_data_dir())));
  // While connected the wrapper had set them: the shell is the one to clean.
  EXPECT_NE(testing::read_text_file(notes() / "connected").find("http_proxy=http://127.0.0.1:"),
            std::string::npos);
  EXPECT_EQ(testing::read_text_file(notes() / "uninstalled"), "") << screen;
}

}  // namespace
}  // namespace quelt::demo
