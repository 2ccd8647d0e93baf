/*
 * Tests the pattern-based process lookup and kill. invoking_uid and pattern_match_uid decide which
 * account a pattern may match. any_process_runs_from asks whether a process of a given account was
 * started from an exact executable path, and kill_by_pattern signals such processes. The process
 * tests run private copies of /bin/sleep under the fixture's temporary directory, so only
 * processes the test spawned can match. Each test checks the positive case and also that another
 * account, a sibling path, or a process that only names the path in its arguments is not matched.
 */
#include "engine/pattern_processes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "engine/stale_engines.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/foreign_account.h"
#include "support/program_started.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::TempDir;

// Root acts for the account that ran sudo; nobody else can hand over an
// account through the environment, and root itself is never matched by
// pattern.
TEST(PatternMatchUid, IsTheInvokingAccountAndNeverRoot) {
  // real_uid and sudo_uid are the inputs; invoking is the expected account, and matched is the
  // account a pattern may match, or none.
  struct Row {
    std::uint32_t real_uid;
    std::optional<std::string_view> sudo_uid;
    std::uint32_t invoking;
    std::optional<std::uint32_t> matched;
  };
  // SUDO_UID counts only when the real uid is 0 and the value is plain decimal: 1000 with
  // SUDO_UID=1234 stays 1000, while an empty, zero, non-digit, signed or over-uint32 value leaves
  // root at 0, which then matches nothing.
  const Row rows[] = {
      {1000, std::nullopt, 1000, 1000},
      {1000, "1234", 1000, 1000},
      {0, "1234", 1234, 1234},
      {0, std::nullopt, 0, std::nullopt},
      {0, "", 0, std::nullopt},
      {0, "0", 0, std::nullopt},
      {0, "12x", 0, std::nullopt},
      {0, "+1234", 0, std::nullopt},
      {0, "99999999999", 0, std::nullopt},
  };
  for (const Row& row : rows) {
    // Each failure is labelled with the row's uid and SUDO_UID, printing "(unset)" when it is
    // absent.
    SCOPED_TRACE(std::to_string(row.real_uid) +
                 " SUDO_UID=" + std::string(row.sudo_uid.value_or("(unset)")));
    const std::uint32_t invoking = invoking_uid(row.real_uid, row.sudo_uid);
    EXPECT_EQ(invoking, row.invoking);
    // The second check takes the computed invoking uid rather than the table's, so an error in the
    // first step shows in both assertions.
    EXPECT_EQ(pattern_match_uid(invoking), row.matched);
  }
}

// Copies of sleep under unique paths, so nothing else on the machine matches.
class PatternProcesses : public ::testing::Test {
 protected:
  // copy_file fails if the target already exists, so each relative path can be used only once per
  // test.
  std::filesystem::path copy_of_sleep(const std::string& relative) {
    const std::filesystem::path path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file("/bin/sleep", path);
    return path;
  }

  TempDir dir_;
  // Read once at construction; euid_ + 1 later stands for some other account.
  const std::uint32_t euid_ = process::effective_uid();
};

TEST_F(PatternProcesses, FindsAProcessStartedFromThePathAsPkillWould) {
  const std::filesystem::path engine = copy_of_sleep("a.b-c/slee.p");
  // Nothing runs from the fresh copy before the spawn, so a true result here would mean the lookup
  // matched something else.
  EXPECT_FALSE(any_process_runs_from(engine.native(), euid_));

  auto running = process::spawn({engine.native(), "30"});
  ASSERT_TRUE(running && testing::program_started(running->pid()));
  EXPECT_TRUE(any_process_runs_from(engine.native(), euid_));
  // The same running process does not count for another uid, so the account is part of the match.
  EXPECT_FALSE(any_process_runs_from(engine.native(), euid_ + 1));

  (void)running->kill(SIGKILL);
  (void)running->wait();
  // The process has been killed and reaped, so it no longer counts.
  EXPECT_FALSE(any_process_runs_from(engine.native(), euid_));
}

TEST_F(PatternProcesses, IgnoresLookalikesAndProcessesThatOnlyNameThePath) {
  const std::filesystem::path engine = copy_of_sleep("x/mihomo");
  const std::filesystem::path longer = copy_of_sleep("x/mihomo-old");
  const std::filesystem::path lookalike = copy_of_sleep("y/mihomo");
  auto longer_name = process::spawn({longer.native(), "30"});
  auto other_dir = process::spawn({lookalike.native(), "30"});
  // A shell that only names the path among its arguments (an editor, tail -f).
  auto mentions_path = process::spawn({"/bin/sh", "-c", "read line", engine.native()},
                                      {.stdin_mode = process::Stdio::pipe()});
  ASSERT_TRUE(longer_name && other_dir && mentions_path);
  // Each helper must be running before the lookup, or a miss would prove nothing.
  for (const auto* started : {&*longer_name, &*other_dir, &*mentions_path}) {
    ASSERT_TRUE(testing::program_started(started->pid()));
  }

  // None of the three was started from engine's exact path, so nothing matches, even though one
  // names it as an argument.
  EXPECT_FALSE(any_process_runs_from(engine.native(), euid_));
}

TEST_F(PatternProcesses, AgreesWithPkillOnACommandLineWithArguments) {
  const std::filesystem::path engine = copy_of_sleep("z/mihomo");
  // Root is never matched by pattern, so as root the test runs the engine under a foreign account
  // and names that account through SUDO_UID.
  if (process::real_uid() == 0) {
    // Root matches by pattern only the account that ran sudo.
    testing::open_to_other_accounts(dir_.path());
    testing::EnvGuard sudo_uid{"SUDO_UID", std::to_string(testing::kForeignUid)};
    testing::ForeignProcess running({engine.native(), "30"});
    ASSERT_TRUE(running.available());
    // This is an ASSERT because the kill below proves nothing unless the foreign process is seen
    // first.
    ASSERT_TRUE(any_process_runs_from(engine.native(), testing::kForeignUid));

    // No uid is passed here; as root the account comes from the SUDO_UID set above, following the
    // rule tested first.
    kill_by_pattern(engine.native(), KillSignal::Term, EngineTools::from_system_dirs());

    // The foreign process is not this test's child, so its end is polled instead of waited on.
    EXPECT_TRUE(testing::eventually([&] { return !running.running(); }));
    return;
  }
  auto running = process::spawn({engine.native(), "30"});
  ASSERT_TRUE(running && testing::program_started(running->pid()));
  ASSERT_TRUE(any_process_runs_from(engine.native(), euid_));

  kill_by_pattern(engine.native(), KillSignal::Term, EngineTools::from_system_dirs());

  // The wait is bounded at ten seconds; both the outer result and the inner status must hold
  // before the signal is read.
  auto status = running->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal(), SIGTERM);
}

}  // namespace
}  // namespace quelt::engine
