/*
 * Drives the interactive list chooser on a pseudo-terminal. Each test runs select_from_list on a
 * background thread against the terminal side, sends keys from the driver side, and inspects both
 * the raw output and the rendered screen. The fixture's start must come before finish: start waits
 * for the first highlighted row before any key is sent, and finish collects the result, then waits
 * for the cursor to reappear before the screen is checked. Tests also check that the terminal is
 * back in cooked mode and that the list is erased or replaced by a one-line echo.
 */
#include "cli/terminal/select_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "platform/unicode.h"
#include "support/pty_driver.h"

namespace quelt::cli {
namespace {

using testing::kArrowDown;
using testing::kArrowUp;

using testing::PtyDriver;
using testing::PtyOptions;

// finish treats this as the chooser's last output, so seeing it means the screen is final.
constexpr std::string_view kCursorShown = "\x1b[?25h";

// A plain signal handler cannot capture state, so the count is a global, and it is atomic so the
// test thread reads the handler's increments.
std::atomic<int> sigint_count{0};

// Counts SIGINT instead of ending the test process.
class SigintCounter {
 public:
  // Installs a counting SIGINT handler in place of the default action, which would end the test
  // process, and saves the old one for the destructor to restore.
  SigintCounter() {
    sigint_count = 0;
    // Zero-initialised, so the mask is empty and no flags are set.
    struct sigaction action {};
    action.sa_handler = [](int) { ++sigint_count; };
    sigaction(SIGINT, &action, &previous_);
  }
  ~SigintCounter() { sigaction(SIGINT, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

bool in_cooked_mode(const termios& mode) {
  // Canonical input, echo and signal generation must all be back on after the chooser returns,
  // however it ended.
  return (mode.c_lflag & ICANON) && (mode.c_lflag & ECHO) && (mode.c_lflag & ISIG);
}

class SelectListTest : public ::testing::Test {
 protected:
  // Forty columns by twelve rows fit the short lists; the small-screen subclass passes its own
  // size.
  explicit SelectListTest(PtyOptions options = {.columns = 40, .rows = 12}) : pty_(options) {}

  // Starts the list on the pseudo-terminal and waits until it is drawn.
  void start(std::vector<std::string> items, SelectOptions options = {}) {
    items_ = std::move(items);
    // The pty's terminal side serves as both the chooser's input and its output.
    auto terminal = PromptTerminal::borrow(pty_.terminal_fd(), pty_.terminal_fd());
    // The chooser blocks while reading keys, so it runs on its own thread. It reads items_ from
    // the fixture, which outlives the thread.
    result_ = std::async(std::launch::async, [this, terminal = std::move(terminal), options] {
      return select_from_list(terminal, items_, options);
    });
    // "> " marks the highlighted row, so its appearance means the first frame is drawn.
    ASSERT_TRUE(pty_.wait_for_output("> "));
  }

  // Types the last keys and waits until the list has returned and its last
  // bytes (the cursor shown again) have reached the screen.
  PromptResult<std::optional<std::size_t>> finish(std::string_view keys) {
    pty_.send(keys);
    // Blocks until the chooser has returned.
    auto result = result_.get();
    EXPECT_TRUE(pty_.wait_for_output(kCursorShown));
    return result;
  }

  PtyDriver pty_;
  std::vector<std::string> items_;
  std::future<PromptResult<std::optional<std::size_t>>> result_;
};

TEST_F(SelectListTest, KeysChooseAndTheListIsErased) {
  struct Row {
    std::string keys;
    std::optional<std::size_t> chosen;
  };
  // Up from the first item wraps to the last, and three downs wrap back to the first. End jumps to
  // the last, an unknown key changes nothing, and a lone Esc or q returns no choice.
  const Row rows[] = {
      {"\r", 0},
      {std::string(kArrowDown) + std::string(kArrowDown) + "\r", 2},
      {std::string(kArrowUp) + "\r", 2},  // wraps to the last
      {std::string(kArrowDown) + std::string(kArrowDown) + std::string(kArrowDown) + "\r", 0},
      {"\x1b[F\r", 2},  // End
      {"x\r", 0},       // other keys do nothing
      {"\x1b", std::nullopt},
      {std::string(kArrowDown) + "q", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.keys));
    // Each row gets its own pty and thread, so no terminal state carries over from one key
    // sequence to the next.
    PtyDriver pty({.columns = 40, .rows = 12});
    std::vector<std::string> items = {"登录", "检查更新", "退出"};
    const auto terminal = PromptTerminal::borrow(pty.terminal_fd(), pty.terminal_fd());
    // Captures by reference; result.get() below waits for the thread while items and terminal are
    // still in scope.
    auto result = std::async(std::launch::async, [&] { return select_from_list(terminal, items); });
    ASSERT_TRUE(pty.wait_for_screen("> 登录\n  检查更新\n  退出")) << pty.screen();
    pty.send(row.keys);
    const auto chosen = result.get();
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
    EXPECT_EQ(*chosen, row.chosen);
    ASSERT_TRUE(pty.wait_for_output(kCursorShown));
    // Without a prompt, nothing is left on the screen after a choice or a cancel.
    EXPECT_EQ(pty.screen(), "");
    EXPECT_TRUE(in_cooked_mode(pty.terminal_mode()));
  }
}

TEST_F(SelectListTest, StartsOnTheGivenItemAndEchoesThePromptWithTheChoice) {
  // initial preselects the second item, and the prompt line is drawn above the rows.
  start({"HK-1", "JP-2 ← 当前", "← 返回"}, {.prompt = "选择节点", .initial = 1});
  EXPECT_TRUE(pty_.wait_for_screen("选择节点\n  HK-1\n> JP-2 ← 当前\n  ← 返回")) << pty_.screen();
  const auto chosen = finish("\r");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, 1u);
  // The prompt and the chosen label replace the list as one echo line.
  EXPECT_EQ(pty_.screen(), "选择节点: JP-2 ← 当前");
}

// A node named to clear the screen shows its name, in the row and the echo,
// without its commands; the rows printed before stay.
TEST_F(SelectListTest, OutsideTextShowsWithoutItsControlCharacters) {
  // The earlier row is written straight to the terminal, to show that erasing the list removes
  // only the chooser's own rows.
  constexpr std::string_view kEarlier = "earlier row\r\n";
  ASSERT_EQ(::write(pty_.terminal_fd(), kEarlier.data(), kEarlier.size()),
            static_cast<ssize_t>(kEarlier.size()));
  ASSERT_TRUE(pty_.wait_for_output("earlier row"));
  // The label carries clear-screen and cursor-home sequences; only their ESC bytes are stripped,
  // so the rest shows as text.
  start({"N3 \x1b[2J\x1b[H CLEAR", "b"}, {.prompt = "选择节点"});
  EXPECT_TRUE(pty_.wait_for_screen("earlier row\n选择节点\n> N3 [2J[H CLEAR\n  b"))
      << pty_.screen();
  const auto chosen = finish("\r");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, 0u);
  EXPECT_EQ(pty_.screen(), "earlier row\n选择节点: N3 [2J[H CLEAR");
  // The raw output, not just the rendered screen, must be free of the clear-screen sequence.
  EXPECT_EQ(pty_.output().find("\x1b[2J"), std::string::npos);
}

TEST_F(SelectListTest, CtrlCRestoresTheTerminalRaisesSigintAndReportsAnInterruption) {
  SigintCounter counter;
  start({"a", "b"});
  // Byte 0x03 is Ctrl-C. Exactly one SIGINT must be counted, and the result must be an Interrupted
  // error with the terminal restored and the list erased.
  const auto chosen = finish("\x03");
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().kind, PromptError::Kind::Interrupted);
  EXPECT_EQ(sigint_count.load(), 1);
  EXPECT_TRUE(in_cooked_mode(pty_.terminal_mode()));
  EXPECT_EQ(pty_.screen(), "");
}

TEST_F(SelectListTest, WideRowsAreCutToTheScreenSoClearingIsExact) {
  std::string label;
  for (int i = 0; i < 30; ++i) label += "香港";  // 120 columns
  // Each label is three screen widths. Both long rows must be cut so each takes one screen line,
  // as the row count below checks.
  start({label, "short", label + "x"});
  // The frame may reach the terminal in pieces: wait for its last row.
  const auto last_row_drawn = [](const std::string& screen) {
    const auto last = screen.rfind('\n');
    return last != std::string::npos && screen.find("short") < last &&
           unicode::display_width(std::string_view(screen).substr(last + 1)) ==
               unicode::display_width(std::string_view(screen).substr(0, screen.find('\n')));
  };
  EXPECT_TRUE(pty_.wait_for_screen(last_row_drawn)) << pty_.screen();
  const auto screen = pty_.screen();
  std::size_t rows = 0;
  // Counts line starts: position 0 plus each line feed.
  for (std::size_t at = 0; at != std::string::npos; at = screen.find('\n', at + 1)) ++rows;
  EXPECT_EQ(rows, 3u) << screen;
  for (std::size_t pos = 0; pos < screen.size();) {
    const auto end = std::min(screen.find('\n', pos), screen.size());
    // Every row must fit within 39 of the 40 columns.
    EXPECT_LE(unicode::display_width(std::string_view(screen).substr(pos, end - pos)), 39u);
    pos = end + 1;
  }
  pty_.send(std::string(kArrowDown));
  pty_.send(std::string(kArrowDown));
  // Two downs reach the third row, so the index returned is 2.
  const auto chosen = finish("\r");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, 2u);
  EXPECT_EQ(pty_.screen(), "");
}

class SmallScreenSelectListTest : public SelectListTest {
 protected:
  // Six rows show the prompt and four items at a time, so the 20-item list has to scroll.
  SmallScreenSelectListTest() : SelectListTest({.columns = 30, .rows = 6}) {}
};

TEST_F(SmallScreenSelectListTest, LongListsScrollWithTheHighlight) {
  std::vector<std::string> items;
  for (int i = 0; i < 20; ++i) items.push_back("node-" + std::to_string(i));
  start(items, {.prompt = "选择节点"});
  EXPECT_TRUE(pty_.wait_for_screen("选择节点\n> node-0\n  node-1\n  node-2\n  node-3"))
      << pty_.screen();
  // End puts the last item at the bottom of the window, with the three before it above.
  pty_.send("\x1b[F");  // End
  ASSERT_TRUE(pty_.wait_for_screen("选择节点\n  node-16\n  node-17\n  node-18\n> node-19"))
      << pty_.screen();
  // PageUp moves the highlight back by one window of four, from node-19 to node-15.
  pty_.send("\x1b[5~");  // PageUp: one window back
  ASSERT_TRUE(pty_.wait_for_output("> node-15"));
  const auto chosen = finish("\r");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, 15u);
  EXPECT_EQ(pty_.screen(), "选择节点: node-15");
}

TEST(SelectList, AnEmptyListIsACancelAndAMissingTerminalAnError) {
  PtyDriver pty(PtyOptions{});
  const auto terminal = PromptTerminal::borrow(pty.terminal_fd(), pty.terminal_fd());
  // An empty list returns no choice, not an error.
  const auto empty = select_from_list(terminal, std::vector<std::string>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::nullopt);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // A pipe is not a terminal, so the chooser fails with NoTerminal even though the list has an
  // item.
  const auto no_terminal = PromptTerminal::borrow(pipe_fds[0], pipe_fds[1]);
  const auto failed = select_from_list(no_terminal, std::vector<std::string>{"a"});
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, PromptError::Kind::NoTerminal);
}

}  // namespace
}  // namespace quelt::cli
