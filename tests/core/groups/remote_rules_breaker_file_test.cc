/*
 * Exercises the file that records why remote rules were switched off and by which process. Passing
 * a reason writes an encrypted JSON object holding that reason and the current pid. Passing
 * nullopt clears the record unless it belongs to another process that is still alive. Reading
 * accepts an object or a [reason, pid] pair, and yields nothing for text it cannot decrypt or
 * parse.
 */
#include "core/groups/remote_rules_breaker_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "core/core_fixture.h"
#include "foundation/storage_crypto.h"
#include "platform/process.h"
#include "support/log_capture.h"

namespace quelt {
namespace {

constexpr std::string_view kReason = "ui_rrule_reason_engine_reject";

class RemoteRulesBreakerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = env_.create();
    ASSERT_TRUE(core_);
  }
  std::filesystem::path record_path() const { return remote_rules_disabled_path(env_.data_dir()); }
  void write_record(std::string_view plain) {
    // Writes the record in the format decrypt_for_storage reads, so each row reaches the reader as
    // a real record.
    testing::write_text_file(record_path(), encrypt_for_storage(plain).value());
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_;
};

TEST_F(RemoteRulesBreakerFileTest, TripWritesThisProcessEncrypted) {
  persist_remote_rules_disabled(*core_, std::string(kReason));
  const std::string stored = testing::read_text_file(record_path());
  EXPECT_EQ(decrypt_for_storage(stored),
            fmt::format(R"({{"reason":"{}","pid":{}}})", kReason, ::getpid()));
  EXPECT_NE(stored.front(), '{');
  EXPECT_EQ(
      read_persisted_disabled_reason(env_.data_dir()),
      (PersistedDisabledReason{std::string(kReason), static_cast<std::uint32_t>(::getpid())}));
}

TEST_F(RemoteRulesBreakerFileTest, ClearKeepsOnlyTheRecordOfAnotherLiveProcess) {
  // A sleeping child gives a pid that stays alive for the whole loop; it is killed and reaped at
  // the end.
  auto live = process::spawn({"sleep", "60"});
  ASSERT_TRUE(live);
  auto reaped = process::spawn({"true"});
  ASSERT_TRUE(reaped);
  const pid_t dead_pid = reaped->pid();
  // Waiting reaps the child, so its pid names a process that has ended.
  ASSERT_TRUE(reaped->wait());

  const struct {
    std::string name;
    std::string pid;
    bool kept;
  } rows[] = {
      {"another live process", std::to_string(live->pid()), true},
      {"a process that has ended", std::to_string(dead_pid), false},
      {"this process", std::to_string(::getpid()), false},
      {"pid 0", "0", false},
      {"init", "1", false},
      {"beyond the signed range", "4294967295", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_record(fmt::format(R"({{"reason":"{}","pid":{}}})", kReason, row.pid));
    // Clearing keeps the file only for the first row. Pids 0, 1, this process and 4294967295 are
    // all treated as having no other live owner.
    persist_remote_rules_disabled(*core_, std::nullopt);
    EXPECT_EQ(std::filesystem::exists(record_path()), row.kept);
  }
  ASSERT_TRUE(live->kill(SIGKILL));
  ASSERT_TRUE(live->wait());
}

TEST_F(RemoteRulesBreakerFileTest, UnreadableRecordIsClearedAndAMissingOneIsNoError) {
  testing::write_text_file(record_path(), "AAAAAAAAAAAAAAAAAAAAAA==");
  EXPECT_FALSE(read_persisted_disabled_reason(env_.data_dir()));
  // Afterwards no record file remains, even though the old record could not be read.
  persist_remote_rules_disabled(*core_, std::string());
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  testing::LogCapture log;
  EXPECT_TRUE(remove_remote_rules_disabled_file(env_.data_dir()));
  // An empty directory path is also accepted and reports success.
  EXPECT_TRUE(remove_remote_rules_disabled_file({}));
  // Neither removal writes a log line.
  EXPECT_TRUE(log.lines().empty());
}

TEST(PersistedDisabledReasonParse, ReadsTheObjectOrThePair) {
  // Member order and extra members do not matter, and a two-item array [reason, pid] is also read.
  // A missing or repeated pid, a pid of 4294967296 (one past the largest uint32) or trailing text
  // gives nullopt.
  const struct {
    std::string_view text;
    std::optional<PersistedDisabledReason> expected;
  } rows[] = {
      {R"({"pid":7,"reason":"r","x":1})", PersistedDisabledReason{"r", 7}},
      {R"(["r", 7])", PersistedDisabledReason{"r", 7}},
      {R"({"reason":"r"})", std::nullopt},
      {R"({"reason":"r","pid":7,"pid":8})", std::nullopt},
      {R"({"reason":"r","pid":4294967296})", std::nullopt},
      {R"({"reason":"r","pid":7} [])", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_persisted_disabled_reason(row.text), row.expected);
  }
}

}  // namespace
}  // namespace quelt
