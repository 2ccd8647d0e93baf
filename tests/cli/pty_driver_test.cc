/*
 * Checks PtyDriver on a real pseudo-terminal: a shell script that only proceeds when stdin and
 * stderr are terminals, turns echo off, reads a name and exits with code 3; and a sleeping program
 * that Ctrl-C must end with SIGINT.
 */
#include "support/pty_driver.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <csignal>

namespace quelt::testing {
namespace {

TEST(PtyDriver, RunsAProgramOnATerminalAndReportsWhatItLeft) {
  // Any failing test in the && chain stops the script early, so reaching "hello" proves both
  // streams are terminals.
  PtyDriver pty({"/bin/sh", "-c",
                 "[ -t 0 ] && [ -t 2 ] && stty -echo && printf 'name? ' && read name && "
                 "printf 'hello %s\\n' \"$name\" && exit 3"},
                {.columns = 30, .rows = 4});
  ASSERT_TRUE(pty.wait_for_output("name? "));
  pty.send("ana\r");
  const auto status = pty.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 3);
  ASSERT_TRUE(pty.wait_for_output("hello ana"));
  EXPECT_EQ(pty.screen(), "name? hello ana");  // the typed name was not echoed
  EXPECT_FALSE(pty.terminal_mode().c_lflag & ECHO);
}

TEST(PtyDriver, CtrlCReachesAProgramThatKeepsSignalKeysOn) {
  // exec: a shell waiting for a child catches SIGINT itself.
  PtyDriver pty({"/bin/sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(pty.wait_for_output("ready"));
  // Byte 0x03 is Ctrl-C, which the terminal turns into SIGINT for the foreground process.
  pty.send("\x03");
  const auto status = pty.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal(), SIGINT);
}

}  // namespace
}  // namespace quelt::testing
