/*
 * Checks the controller secret file kept in an engine's data directory. issue_controller_secret
 * creates the directory and a private JSON record holding a new 64-digit hex secret,
 * load_controller_secret reads one back, and both put the secret in the process-wide record read
 * by controller_secret_for. A failed issue or load returns an IoError and leaves that record as it
 * was, whether the path cannot be made, the content is not what issue writes, or the file is not a
 * regular file of this account.
 */
#include "engine/controller_secret.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::TempDir;

// The shape issue produces: 64 lowercase hex digits.
const std::string kStoredSecret(64, 'a');

mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // Permission bits only, so modes compare with 0600 and 0700 directly; a failed stat is reported
  // and, st being zeroed, yields 0.
  return st.st_mode & 07777;
}

TEST(ControllerSecret, IssueWritesAPrivateRecordAndRemembersIt) {
  TempDir dir;
  const auto data = dir / "engines" / "mihomo";
  // The data directory two levels down does not exist yet; issue creates it.
  const auto issued = issue_controller_secret(data, 40101);
  ASSERT_TRUE(issued.has_value()) << to_string(issued.error());

  EXPECT_EQ(issued->api_port, 40101);
  EXPECT_EQ(issued->secret.size(), 64u);
  EXPECT_EQ(issued->secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto file = data / kControllerSecretFileName;
  // Exact content, api_port before secret, with no whitespace.
  EXPECT_EQ(testing::read_text_file(file),
            fmt::format(R"({{"api_port":40101,"secret":"{}"}})", issued->secret));
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_EQ(file_mode(data), 0700u);
  EXPECT_EQ(controller_secret_for(40101), issued->secret);

  // Issuing again for the same port gives a new secret and replaces the recorded one.
  const auto again = issue_controller_secret(data, 40101);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->secret, issued->secret);
  EXPECT_EQ(controller_secret_for(40101), again->secret);
}

// The process-wide record is the whole binary's: another test's server may
// have been given any port, these included, and its secret recorded. A
// failure here and below is told by the port's record staying as the test
// found it.
TEST(ControllerSecret, IssueFailureIsAnIoErrorAndRecordsNothing) {
  TempDir dir;
  testing::write_text_file(dir / "file", "x");
  const auto before = controller_secret_for(40102);
  // dir/file is a regular file, so no directory can be made beneath it.
  const auto issued = issue_controller_secret(dir / "file" / "data", 40102);
  ASSERT_FALSE(issued.has_value());
  EXPECT_EQ(issued.error().kind, EngineError::Kind::IoError);
  EXPECT_EQ(controller_secret_for(40102), before);
}

TEST(ControllerSecret, LoadReadsTheRecordBackAndRemembersIt) {
  TempDir dir;
  // Keys in the other order than issue writes them; the loader still reads both.
  testing::write_text_file(dir / kControllerSecretFileName,
                           fmt::format(R"({{"secret":"{}","api_port":40103}})", kStoredSecret));
  const auto loaded = load_controller_secret(dir.path());
  ASSERT_TRUE(loaded.has_value()) << to_string(loaded.error());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->api_port, 40103);
  EXPECT_EQ((*loaded)->secret, kStoredSecret);
  EXPECT_EQ(controller_secret_for(40103), kStoredSecret);
}

TEST(ControllerSecret, LoadWithoutAFileGivesNothing) {
  TempDir dir;
  const auto loaded = load_controller_secret(dir.path());
  ASSERT_TRUE(loaded.has_value());
  // A missing file is success holding nothing, not an error.
  EXPECT_FALSE(loaded->has_value());
}

TEST(ControllerSecret, LoadRefusesWhatWeNeverWrite) {
  struct Row {
    std::string name;
    std::string content;
  };
  // Valid by itself (port 1, a well-formed secret); 4096 trailing spaces push it past 4 KiB, so
  // size alone refuses it.
  const std::string padded_secret = fmt::format(R"({{"api_port":1,"secret":"{}"}})", kStoredSecret);
  // The port must lie in 0..65535 and be present; the secret must be exactly 64 hex digits, with
  // no line break.
  const std::vector<Row> rows = {
      {"not JSON", "secret=" + kStoredSecret},
      {"not an object", "[1]"},
      {"port out of range", fmt::format(R"({{"api_port":65536,"secret":"{}"}})", kStoredSecret)},
      {"negative port", fmt::format(R"({{"api_port":-1,"secret":"{}"}})", kStoredSecret)},
      {"port missing", fmt::format(R"({{"secret":"{}"}})", kStoredSecret)},
      {"secret missing", R"({"api_port":9091})"},
      {"secret too short", R"({"api_port":9091,"secret":"abc"})"},
      {"secret not hex", fmt::format(R"({{"api_port":9091,"secret":"{}"}})", std::string(64, 'z'))},
      {"secret with a line break",
       fmt::format(R"({{"api_port":9091,"secret":"{}\r\n"}})", std::string(62, 'a'))},
      {"over 4 KiB", padded_secret + std::string(4096, ' ')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    testing::write_text_file(dir / kControllerSecretFileName, row.content);
    const auto loaded = load_controller_secret(dir.path());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, EngineError::Kind::IoError);
    // A run of 62 'a' occurs in each row built from kStoredSecret and in the line-break row, so
    // the secret never appears in the error text.
    EXPECT_EQ(to_string(loaded.error()).find(std::string(62, 'a')), std::string::npos);
  }
}

TEST(ControllerSecret, LoadRefusesASymlinkADirectoryAndAFifo) {
  TempDir dir;
  const auto elsewhere = dir / "elsewhere.json";
  testing::write_text_file(elsewhere,
                           fmt::format(R"({{"api_port":40104,"secret":"{}"}})", kStoredSecret));
  const auto linked = dir / "linked";
  std::filesystem::create_directories(linked);
  // A symlink to a valid record is refused, though its target would load.
  std::filesystem::create_symlink(elsewhere, linked / kControllerSecretFileName);
  const auto directory = dir / "directory";
  std::filesystem::create_directories(directory / kControllerSecretFileName);
  const auto fifo = dir / "fifo";  // no writer ever comes: the load must not wait for one
  std::filesystem::create_directories(fifo);
  // A FIFO under the record's name, so a load that opened it for reading would block.
  ASSERT_EQ(::mkfifo((fifo / kControllerSecretFileName).c_str(), 0600), 0);

  const auto before = controller_secret_for(40104);
  for (const auto& data : {linked, directory, fifo}) {
    SCOPED_TRACE(data.string());
    const auto loaded = load_controller_secret(data);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, EngineError::Kind::IoError);
  }
  EXPECT_EQ(controller_secret_for(40104), before);
}

TEST(ControllerSecret, LoadRefusesAFileOfAnotherAccount) {
  // Only root can give a file away with chown.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  TempDir dir;
  const auto file = dir / kControllerSecretFileName;
  testing::write_text_file(file,
                           fmt::format(R"({{"api_port":40105,"secret":"{}"}})", kStoredSecret));
  constexpr uid_t kNobody = 65534;
  // The file now belongs to the account numbered 65534, not to the one running the test.
  ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);

  const auto before = controller_secret_for(40105);
  const auto loaded = load_controller_secret(dir.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, EngineError::Kind::IoError);
  EXPECT_EQ(controller_secret_for(40105), before);
}

}  // namespace
}  // namespace quelt::engine
