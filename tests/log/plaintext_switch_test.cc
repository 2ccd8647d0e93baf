#include "log/plaintext_switch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/encrypted_file_writer.h"
#include "log/log_test_support.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kChildDirVariable = "QUELT_TEST_PLAINTEXT_CHILD_DIR";

TEST(PlaintextSwitch, OnlyExactlyOneOrTrueTurnsItOn) {
  struct Row {
    std::optional<std::string_view> value;
    bool on;
  };
  const Row rows[] = {
      {"1", true},    {"true", true}, {std::nullopt, false}, {"", false},  {"TRUE", false},
      {"yes", false}, {" 1", false},  {"1 ", false},         {"0", false}, {"True", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("(unset)"));
    EXPECT_EQ(plaintext_switch_value(row.value), row.on);
  }
}

// Runs in a process of its own (started by the test below), because the
// switch is read once per process.
TEST(PlaintextSwitchChild, WritesNewFilesPlainAndKeepsExistingOnes) {
  const char* dir_text = std::getenv(kChildDirVariable);
  if (dir_text == nullptr) GTEST_SKIP() << "runs only as the child of the test below";
  const stdfs::path dir(dir_text);
  ASSERT_TRUE(log_plaintext_switch_init());
  ASSERT_TRUE(log_plaintext_switch_init());
  for (const char* prefix : {"new", "old"}) {
    EncryptedFileWriter writer({.log_dir = dir,
                                .prefix = prefix,
                                .plaintext = log_plaintext_switch_init(),
                                .today = [] { return std::string("20240510"); },
                                .current_prefix = [prefix] { return std::string(prefix); }});
    ASSERT_TRUE(writer.write("switched on\n"));
  }
}

TEST(PlaintextSwitch, CreatesPlainFilesAndLeavesExistingFilesInTheirForm) {
  testing::TempDir dir;
  // An existing enciphered file.
  {
    EncryptedFileWriter writer({.log_dir = dir.path(),
                                .prefix = "old",
                                .today = [] { return std::string("20240510"); },
                                .current_prefix = [] { return std::string("old"); }});
    ASSERT_TRUE(writer.write("enciphered\n"));
  }

  const stdfs::path err = dir / "stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::setenv("QUELT_LOG_PLAINTEXT", "1", 1);
    ::setenv(kChildDirVariable, dir.path().c_str(), 1);
    ::execl("/proc/self/exe", "log_tests",
            "--gtest_filter=PlaintextSwitchChild.WritesNewFilesPlainAndKeepsExistingOnes",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string output = testing::read_text_file(err);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  // No startup entries in this process: the new file is just the line.
  EXPECT_EQ(testing::read_text_file(dir / "new-20240510.log"), "switched on\n");
  const std::string kept = testing::read_text_file(dir / "old-20240510.log");
  ASSERT_TRUE(kept.starts_with(log_header_magic()));
  EXPECT_EQ(testing::decipher_log_body(std::string_view(kept).substr(8)),
            "enciphered\nswitched on\n");
}

}  // namespace
}  // namespace quelt
