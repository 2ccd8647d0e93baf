/*
 * Drives prompt_text through a real pseudo-terminal and checks what the user sees and what mode
 * the terminal is left in. answer_prompt runs the prompt on a worker thread and waits for its ": "
 * before typing. It then takes the result, waits for the final line break, and snapshots the
 * screen, the raw output and the termios flags. The cases cover line editing, hidden echo,
 * trimming long answers to the terminal width, and Ctrl-C.
 */
#include "cli/terminal/text_prompt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <future>
#include <string>

#include "support/pty_driver.h"

namespace quelt::cli {
namespace {

using testing::PtyDriver;
using testing::PtyOptions;

struct Answered {
  PromptResult<std::string> answer;
  std::string screen{};
  std::string output{};
  termios mode{};
};

// Runs the prompt on a fresh pseudo-terminal, types `keys` once the prompt
// is drawn, and collects what the user would see afterwards.
Answered answer_prompt(const TextPromptOptions& options, std::string_view keys,
                       PtyOptions size = {.columns = 40, .rows = 5}) {
  PtyDriver pty(size);
  auto terminal = PromptTerminal::borrow(pty.terminal_fd(), pty.terminal_fd());
  // launch::async puts the blocking read on its own thread so this thread can type the keys; the
  // lambda's references stay valid because result.get() runs before the function returns.
  auto result = std::async(std::launch::async, [&] { return prompt_text(terminal, options); });
  EXPECT_TRUE(pty.wait_for_output(": "));
  pty.send(keys);
  Answered answered{.answer = result.get()};
  // Waiting for the closing line break after get() keeps the snapshot from missing output written
  // as the prompt finishes.
  EXPECT_TRUE(pty.wait_for_output("\r\n"));
  answered.screen = pty.screen();
  answered.output = pty.output();
  answered.mode = pty.terminal_mode();
  return answered;
}

TEST(TextPrompt, EditsTheAnswerAndKeepsItOnScreen) {
  struct Row {
    std::string keys;
    std::string answer;
  };
  const Row rows[] = {
      {"ana@example.com\r", "ana@example.com"},
      {"ab中\x7f"
       "c\r",
       "abc"},                 // Backspace takes the whole wide character
      {"\r\rx\r", "x"},        // an empty answer keeps asking
      {"a\x1b[Db\r", "ab"},    // cursor keys are ignored
      {"\x7f\x7fok\r", "ok"},  // Backspace on nothing
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.keys));
    const auto answered = answer_prompt({.prompt = "邮箱"}, row.keys);
    ASSERT_TRUE(answered.answer.has_value()) << answered.answer.error().message();
    EXPECT_EQ(*answered.answer, row.answer);
    EXPECT_EQ(answered.screen, "邮箱: " + row.answer);
    // Echo and canonical input must be on once the prompt has returned.
    EXPECT_TRUE(answered.mode.c_lflag & ECHO);
    EXPECT_TRUE(answered.mode.c_lflag & ICANON);
  }
}

TEST(TextPrompt, AHiddenAnswerNeverReachesTheScreen) {
  const auto answered = answer_prompt({.prompt = "密码", .echo = AnswerEcho::Hidden}, "s3cret\r");
  ASSERT_TRUE(answered.answer.has_value());
  EXPECT_EQ(*answered.answer, "s3cret");
  EXPECT_EQ(answered.screen, "密码:");
  // Searching the raw output, not just the final screen, rules out the secret being drawn and then
  // erased.
  EXPECT_EQ(answered.output.find("s3cret"), std::string::npos);
}

TEST(TextPrompt, ALongAnswerShowsItsEndWithinOneLine) {
  const std::string typed = "0123456789abcdefghijklmnopqrstuvwxyz";
  const auto answered = answer_prompt({.prompt = "邮箱"}, typed + "\r", {.columns = 20, .rows = 5});
  ASSERT_TRUE(answered.answer.has_value());
  EXPECT_EQ(*answered.answer, typed);
  // 邮箱 takes 4 columns and ": " 2 more; of the 20 columns 19 are used, so only the last 13 of the
  // 36 typed characters show.
  EXPECT_EQ(answered.screen, "邮箱: nopqrstuvwxyz");  // 6 + 13 = 19 columns
}

TEST(TextPrompt, CtrlCRaisesSigintAndReportsAnInterruption) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  // SIGINT is ignored during the prompt so the signal it raises doesn't end the test process; the
  // previous disposition is put back straight after.
  sigaction(SIGINT, &ignore, &previous);
  const auto answered = answer_prompt({.prompt = "邮箱"}, "ab\x03");
  sigaction(SIGINT, &previous, nullptr);
  ASSERT_FALSE(answered.answer.has_value());
  EXPECT_EQ(answered.answer.error().kind, PromptError::Kind::Interrupted);
  EXPECT_TRUE(answered.mode.c_lflag & ISIG);
}

}  // namespace
}  // namespace quelt::cli
