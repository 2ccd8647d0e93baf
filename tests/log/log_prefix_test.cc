/*
 * Checks the process-wide log file name prefix: sanitizing raw names, building one from an app
 * name and a variant, taking a short name from a dotted app id, and noting a change once on
 * standard error. TearDown sets the prefix back to "app" under a StderrCapture so the note that
 * reset prints stays out of the real standard error. Every test begins from "app" for that reason.
 */
#include "log/log_prefix.h"

#include <gtest/gtest.h>

#include <string>

#include "log/log_test_support.h"

namespace quelt {
namespace {

// The prefix store is process-wide: every test leaves "app" behind.
class LogPrefixTest : public ::testing::Test {
 protected:
  void TearDown() override {
    testing::StderrCapture quiet;
    set_log_file_prefix("app");
  }
};

TEST_F(LogPrefixTest, SanitizeKeepsLowerCasedAsciiNameCharacters) {
  struct Row {
    std::string raw;
    std::string expected;
  };
  // Letters are lower-cased and anything outside ASCII letters, digits, underscore and hyphen is
  // dropped ("My App/1.0" becomes "myapp10"). An empty result becomes "app", and the length is
  // capped at 32.
  const Row rows[] = {
      {"My App/1.0", "myapp10"},
      {"中文名字", "app"},
      {"", "app"},
      {"Linux_CLI-x", "linux_cli-x"},
      {std::string(40, 'A'), std::string(32, 'a')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.raw);
    EXPECT_EQ(sanitize_log_prefix(row.raw), row.expected);
  }
}

TEST_F(LogPrefixTest, PrefixForAppJoinsNameAndVariantWithin32) {
  struct Row {
    std::string name;
    std::string variant;
    std::string expected;
  };
  // The variant is capped at 16 characters and the name is cut so that name, hyphen and variant
  // fit in 32: 20 n's and 16 v's become 15 + 1 + 16. An empty variant means no hyphen, and a name
  // with nothing left becomes "app".
  const Row rows[] = {
      {"linux", "cli", "linux-cli"},
      {"Linux Box", "", "linuxbox"},
      {"", "cli", "app-cli"},
      {"中文", "cli", "app-cli"},
      {std::string(20, 'n'), std::string(16, 'v'),
       std::string(15, 'n') + "-" + std::string(16, 'v')},
      {"name", std::string(20, 'V'), "name-" + std::string(16, 'v')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + "|" + row.variant);
    set_log_prefix_for_app(row.name, row.variant);
    EXPECT_EQ(current_log_prefix(), row.expected);
  }
}

TEST_F(LogPrefixTest, AppShortNameTakesTheNextToLastSegment) {
  struct Row {
    const char* id;
    const char* expected;
  };
  // "a." splits into "a" and an empty last segment, so "a" is next to last. For ".x" the
  // next-to-last segment is empty and "app" is used.
  const Row rows[] = {
      {"cli.linux.brenmor", "linux"}, {"abc", "abc"}, {"", "app"}, {"a.", "a"}, {".x", "app"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(app_short_name(row.id), row.expected);
  }
}

TEST_F(LogPrefixTest, AChangeIsNotedOnceOnStandardError) {
  testing::StderrCapture err;
  set_log_file_prefix("Linux-CLI");
  // Only the first call changes the stored prefix, so only one note is printed.
  set_log_file_prefix("linux-cli");  // the same after sanitizing: no note
  EXPECT_EQ(current_log_prefix(), "linux-cli");
  EXPECT_EQ(err.text(), "[log] 日志文件名前缀已更新 old=app new=linux-cli（下次跨日轮转生效）\n");
}

}  // namespace
}  // namespace quelt
