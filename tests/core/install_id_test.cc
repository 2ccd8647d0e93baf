/*
 * Tests load_or_create_install_id, which keeps an id in ".install_id" under the given data
 * directory. A new id is a UUID v4 written with mode 0600 and reused on later calls. A stored id
 * is returned trimmed and the file left unchanged, a blank file is replaced, and a directory that
 * cannot be written to gives a temporary id with one warning.
 */
#include "core/install_id.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "log/telemetry.h"
#include "platform/fs.h"
#include "platform/regex.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

// Reads at most 4096 bytes; on failure it returns a text no id can equal, so the comparison fails
// instead of the test aborting.
std::string read(const std::filesystem::path& path) {
  auto text = fs::read_file(path, 4096);
  return text ? *text : std::string("<unreadable>");
}

// Checks the 8-4-4-4-12 hex layout, version '4' at index 14 and variant 8, 9, a or b at index 19;
// for example "0f1e2d3c-aaaa-4bbb-8ccc-…" has '4' at index 14 and '8' at index 19.
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(InstallId, CreatesPrivateUuidV4AndReusesIt) {
  testing::TempDir dir;
  TelemetryGuard telemetry;
  const std::string id = load_or_create_install_id(dir.path().string(), telemetry);
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  const std::filesystem::path file = dir / ".install_id";
  EXPECT_EQ(read(file), id);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masks off the file type so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(load_or_create_install_id(dir.path().string(), telemetry), id);
}

TEST(InstallId, TrimsStoredIdAndLeavesFileUntouched) {
  testing::TempDir dir;
  TelemetryGuard telemetry;
  const std::filesystem::path file = dir / ".install_id";
  testing::write_text_file(file, "  \t0f1e2d3c-aaaa-4bbb-8ccc-123456789abc \r\n");
  const auto before = std::filesystem::last_write_time(file);

  EXPECT_EQ(load_or_create_install_id(dir.path().string(), telemetry),
            "0f1e2d3c-aaaa-4bbb-8ccc-123456789abc");
  EXPECT_EQ(read(file), "  \t0f1e2d3c-aaaa-4bbb-8ccc-123456789abc \r\n");
  // An unchanged write time shows the trimmed id was not written back.
  EXPECT_EQ(std::filesystem::last_write_time(file), before);
}

TEST(InstallId, BlankFileIsReplacedByNewId) {
  testing::TempDir dir;
  TelemetryGuard telemetry;
  testing::write_text_file(dir / ".install_id", " \n");
  const std::string id = load_or_create_install_id(dir.path().string(), telemetry);
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(read(dir / ".install_id"), id);
}

TEST(InstallId, UnwritableDirectoryGivesTemporaryIdAndWarning) {
  testing::TempDir dir;
  TelemetryGuard telemetry;
  testing::LogCapture logs;
  // A regular file where the data directory should be: nothing can be
  // stored below it, even as root.
  testing::write_text_file(dir / "not-a-dir", "x");
  const std::string id = load_or_create_install_id((dir / "not-a-dir").string(), telemetry);
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  const auto warnings = logs.find("[telemetry] install_id 写盘失败，本次启动用临时 id");
  // Exactly one warning, at Warn level, is written for the failed write.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
}

}  // namespace
}  // namespace quelt
