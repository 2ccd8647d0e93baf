// Ctrl+C at quelt-cli's prompts on a pseudo-terminal, against the stage of
// the demo: the program ends with 130 and leaves the terminal as it found
// it (the cursor shown, line input, echo and signal keys back on), drawing
// no menu on its way out.

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <string_view>

#include "e2e/demo_stage.h"
#include "e2e/screen_session.h"
#include "e2e/stage_road.h"

namespace quelt::demo {
namespace {

constexpr std::chrono::seconds kPromptWait{120};
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";

// The end of `output` with its escapes readable, for a failure message.
std::string tail_for_message(const std::string& output) {
  std::string shown;
  for (const char c : output.substr(output.size() > 400 ? output.size() - 400 : 0)) {
    if (c == '\x1b') {
      shown += "\\e";
    } else if (c == '\r') {
      shown += "\\r";
    } else {
      shown += c;
    }
  }
  return shown;
}

class CtrlCRoad : public StageRoad {
 protected:
  // Presses Ctrl+C once `prompt` is on the screen and checks the way out.
  void interrupt_at(std::string_view prompt) {
    ASSERT_TRUE(session_->wait_for_text(prompt, kPromptWait)) << session_->screen();
    const std::size_t menus = session_->count(kMenuHeading);
    session_->type("\x03");
    const auto status = session_->wait_exit();
    ASSERT_TRUE(status.has_value()) << session_->screen();
    EXPECT_EQ(status->code(), 130);
    EXPECT_EQ(session_->count(kMenuHeading), menus) << session_->screen();

    // The last word on the cursor shows it, unless it was never hidden.
    const std::string output = session_->output();
    const std::size_t hidden = output.rfind(kHideCursor);
    const std::size_t shown = output.rfind(kShowCursor);
    EXPECT_TRUE(hidden == std::string::npos || (shown != std::string::npos && shown > hidden))
        << tail_for_message(output);
    const termios mode = session_->terminal_mode();
    EXPECT_TRUE((mode.c_lflag & ICANON) && (mode.c_lflag & ECHO) && (mode.c_lflag & ISIG));
  }
};

TEST_F(CtrlCRoad, AtThePasswordPromptEndsWith130LeavingTheTerminalAsFound) {
  start();
  ASSERT_TRUE(session_->choose("登录"));
  answer("邮箱", DemoStage::kEmail);
  interrupt_at("密码");
}

TEST_F(CtrlCRoad, AtTheTunQuestionEndsWith130LeavingTheTerminalAsFound) {
  start();
  type_login();
  ASSERT_TRUE(session_->wait_for_text("  ✅ 获取到 2 个节点", kPromptWait)) << session_->screen();
  ASSERT_TRUE(session_->choose("连接代理", kPromptWait)) << session_->screen();
  interrupt_at("开启 TUN 模式?");
}

}  // namespace
}  // namespace quelt::demo
