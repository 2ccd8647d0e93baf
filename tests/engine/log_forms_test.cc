/*
 * Checks the text forms used in engine log messages: whole seconds print as "s", other durations
 * in milliseconds, optionals as Some(x) or None, and exit statuses by code or signal.
 */
#include "engine/log_forms.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

namespace quelt::engine {
namespace {

TEST(LogForms, BudgetsAndOptionalsReadAsTheMessagesNameThem) {
  EXPECT_EQ(duration_text(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(2000)), "2s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(optional_debug(std::optional<int>(4242)), "Some(4242)");
  EXPECT_EQ(optional_debug(std::optional<int>()), "None");
}

TEST(LogForms, ExitStatusNamesTheCodeOrTheSignal) {
  // A wait status of 1 << 8 means exit code 1; a bare SIGKILL value means death by signal 9.
  EXPECT_EQ(exit_status_text(process::ExitStatus::from_wait_status(1 << 8)), "exit status: 1");
  EXPECT_EQ(exit_status_text(process::ExitStatus::from_wait_status(SIGKILL)),
            "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace quelt::engine
