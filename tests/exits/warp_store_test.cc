/*
 * Tests the WARP account store: saving the first and second account encrypts a fixed JSON document
 * into an opaque-named file in the shared data directory, and loading reads it back from any
 * engine subdirectory. Legacy plain-named files are renamed before use, and any read or parse
 * failure loads as no account with one logged line. A failed save must leave the previous file
 * intact. Each test gets a fresh TempDir through the fixture and checks the exact log lines of the
 * store's own target.
 */
#include "exits/warp_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exits/warp_fixture.h"
#include "foundation/file_names.h"
#include "foundation/storage_crypto.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt::exits {
namespace {

using testing::FileSizeLimit;
using testing::LogCapture;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

// The WARP store's own lines, without the storage encryption's.
constexpr std::string_view kWarpTarget = "proxy_config::warp";

// The exact text the store produces for account(): two-space indent, members in declaration order,
// and each reserved byte on its own line. The whole file compares stored documents byte for byte
// against it. Its sixteen lines are the line numbers that the parser errors below refer to.
const std::string kStoredText = R"({
  "private_key": "cHJpdmF0ZQ==",
  "public_key": "cHVibGlj",
  "peer_public_key": "bmV2ZXI=",
  "address_v4": "172.16.0.2/32",
  "address_v6": "2606:4700::2/128",
  "endpoint": "162.159.192.1",
  "endpoint_port": 2408,
  "reserved": [
    1,
    2,
    3
  ],
  "device_id": "dev",
  "token": "tok"
})";

// Each test gets its own temporary directory as the shared data directory. Both account paths are
// opaque names inside it, so a save made through an engine subdirectory must land here.
class WarpStore : public ::testing::Test {
 protected:
  std::string shared() const { return dir_.path().string(); }
  // The subdirectory is never created. The tests pass only because the store writes into its
  // parent, as the first test shows by finding the file at first_path().
  std::string engine_dir(std::string_view kind) const { return (dir_ / kind).string(); }
  std::string first_path() const { return opaque_file_path(shared(), "warp_cfg"); }
  std::string second_path() const { return opaque_file_path(shared(), "warp2_cfg"); }

  TempDir dir_;
};

// Saving through an engine directory writes an encrypted document into the shared directory,
// readable only by its owner, and logs an entry line and a saved line.
TEST_F(WarpStore, StoresTheEncryptedDocumentInDeclarationOrder) {
  LogCapture capture;
  ASSERT_TRUE(save_warp_config(engine_dir("mihomo"), account()));

  const std::string stored = read_text_file(first_path());
  // Plain JSON would start with '{', so this shows the stored bytes are not the document itself.
  EXPECT_NE(stored.front(), '{');
  EXPECT_EQ(decrypt_for_storage(stored), kStoredText);
  EXPECT_EQ(warp_config_document(account()), kStoredText);
  struct stat st {};
  ASSERT_EQ(::stat(first_path().c_str(), &st), 0);
  // Only the permission bits are compared, so file type bits do not matter; 0600 means owner read
  // and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // file_size is the size of the encrypted bytes on disk, not the length of kStoredText.
  EXPECT_EQ(capture.lines_of(kWarpTarget),
            (std::vector<std::string>{
                "INFO proxy_config::warp: [WARP] save_warp_config 入口 data_dir=" +
                    engine_dir("mihomo") + " device_id=dev",
                "INFO proxy_config::warp: [WARP] 配置已保存 data_dir=" + engine_dir("mihomo") +
                    " path=" + first_path() + " file_size=" + std::to_string(stored.size()),
            }));
}

// An empty reserved list is written inline as [] rather than as an opening and closing bracket on
// separate lines. The newline and trailing comma pin it between its neighbouring members.
TEST_F(WarpStore, EmptyReservedIsAnEmptyArray) {
  WarpConfig config = account();
  config.reserved.clear();
  const std::string text = warp_config_document(config);
  EXPECT_NE(text.find("\n  \"reserved\": [],\n"), std::string::npos) << text;
}

// The second account is saved through one engine directory and read back through another and
// through the shared one, without touching the first account's file.
TEST_F(WarpStore, SecondAccountReadsBackFromAnyEngineDirectory) {
  LogCapture capture;
  ASSERT_TRUE(save_warp2_config(engine_dir("mihomo"), account()));
  EXPECT_EQ(load_warp2_config(engine_dir("sing-box")), account());
  EXPECT_EQ(load_warp2_config(shared()), account());
  EXPECT_FALSE(std::filesystem::exists(first_path()));
  // Only the first line is checked; bytes= is the encrypted size on disk.
  EXPECT_EQ(capture.lines_of(kWarpTarget).front(),
            "INFO proxy_config::warp: [WARP] 第二帐户配置已保存: path=" + second_path() +
                " bytes=" + std::to_string(read_text_file(second_path()).size()));
}

// A legacy plain-text file for the second account is renamed to the opaque path on load and still
// parses, so loading accepts unencrypted text.
TEST_F(WarpStore, PlainLegacySecondAccountIsMovedThenRead) {
  write_text_file(dir_ / "warp2_config.json", kStoredText);
  EXPECT_EQ(load_warp2_config(engine_dir("xray")), account());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "warp2_config.json"));
  // The rename keeps the content as it was; nothing is encrypted during the move.
  EXPECT_EQ(read_text_file(second_path()), kStoredText);
}

// The legacy file is moved into the opaque path first and then overwritten by the save, so no
// plain-named file remains.
TEST_F(WarpStore, LegacyFirstAccountIsMovedBeforeSaving) {
  write_text_file(dir_ / "warp_config.json", "old");
  ASSERT_TRUE(save_warp_config(shared(), account()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "warp_config.json"));
  EXPECT_EQ(decrypt_for_storage(read_text_file(first_path())), kStoredText);
}

// Each row is stored encrypted. The load must return nothing and log a single WARN line whose len=
// is the decrypted text's length, followed by the parser's message with its line and column.
TEST_F(WarpStore, UnusableDocumentsLoadAsNothing) {
  const std::string prefix =
      "WARN proxy_config::warp: [WARP] load_warp2_config: JSON 解析失败 path=";
  struct Row {
    std::string name;
    std::string text;  // stored encrypted
    std::string err;
  };
  const std::string token_member = ",\n  \"token\": \"tok\"";
  std::string without_token = kStoredText;
  without_token.replace(without_token.find(token_member), token_member.size(), "");
  std::string port_as_text = kStoredText;
  port_as_text.replace(port_as_text.find("2408"), 4, "\"s3cret\"");
  const std::vector<Row> rows = {
      {"missing token", without_token, "missing field `token` at line 15 column 1"},
      {"duplicate key", R"({"token":"a","token":"b"})",
       "duplicate field `token` at line 1 column 20"},
      {"wrong type", port_as_text, "invalid type, expected u16 at line 8 column 27"},
      {"not json", "<nope", "expected value at line 1 column 1"},
  };
  for (const Row& row : rows) {
    // Names the row in any failure message, since every row runs through the same assertions.
    SCOPED_TRACE(row.name);
    auto stored = encrypt_for_storage(row.text);
    ASSERT_TRUE(stored);
    // Each row overwrites the same file, so rows do not depend on one another.
    write_text_file(second_path(), *stored);
    // The capture starts after the write, so only the load's lines are compared.
    LogCapture capture;
    EXPECT_EQ(load_warp2_config(shared()), std::nullopt);
    EXPECT_EQ(capture.lines_of(kWarpTarget),
              (std::vector<std::string>{prefix + second_path() + " len=" +
                                        std::to_string(row.text.size()) + " err=" + row.err}));
  }
}

// Plain text written straight to the opaque path is read as-is. Members in any order and an
// unknown nested member are both accepted.
TEST_F(WarpStore, UnknownKeysAndAnyKeyOrderAreAccepted) {
  const std::string text =
      R"({"token":"tok","extra":{"x":[1]},"device_id":"dev","reserved":[1,2,3],)"
      R"("endpoint_port":2408,"endpoint":"162.159.192.1","address_v6":"2606:4700::2/128",)"
      R"("address_v4":"172.16.0.2/32","peer_public_key":"bmV2ZXI=","public_key":"cHVibGlj",)"
      R"("private_key":"cHJpdmF0ZQ=="})";
  write_text_file(second_path(), text);
  EXPECT_EQ(load_warp2_config(shared()), account());
}

// A missing file is a DEBUG line only, with no WARN. Here every captured line is compared, not
// just the store's target.
TEST_F(WarpStore, MissingFileIsNoAccount) {
  LogCapture capture;
  EXPECT_EQ(load_warp2_config(shared()), std::nullopt);
  EXPECT_EQ(
      capture.lines(),
      (std::vector<std::string>{
          "DEBUG proxy_config::warp: [WARP] load_warp2_config: 文件不存在 path=" + second_path()}));
}

// A FIFO in the file's place is rejected as not a regular file instead of blocking on open. The
// inner error is appended after the path.
TEST_F(WarpStore, AFifoInTheStoresPlaceIsUnreadableAtOnce) {
  ASSERT_EQ(::mkfifo(second_path().c_str(), 0600), 0);
  LogCapture capture;
  EXPECT_EQ(load_warp2_config(shared()), std::nullopt);
  EXPECT_EQ(capture.lines_of(kWarpTarget),
            (std::vector<std::string>{"WARN proxy_config::warp: [WARP] load_warp2_config: 读取失败 "
                                      "path=" +
                                      second_path() + ": open " + second_path() +
                                      ": not a regular file"}));
}

// A save that cannot write returns an error string and logs it. The earlier document stays byte
// for byte and still loads.
TEST_F(WarpStore, FailedSaveKeepsThePreviousAccount) {
  ASSERT_TRUE(save_warp2_config(shared(), account()));
  const std::string before = read_text_file(second_path());
  WarpConfig changed = account();
  changed.token = "new";
  LogCapture capture;
  std::expected<void, std::string> saved;
  {
    // No file may grow, so the new content cannot land.
    FileSizeLimit no_growth;
    // The limit is scoped to this block so the reads after it are not affected.
    saved = save_warp2_config(shared(), changed);
  }
  const std::string err = "write " + second_path() + ": File too large";
  // The returned error wraps the same inner message that appears in the log line.
  EXPECT_EQ(saved, std::unexpected("保存 WARP2 配置失败: " + err));
  // bytes= is the size of the new payload. Comparing it to the old file's size works because "new"
  // is as long as the old token.
  EXPECT_EQ(capture.lines_of(kWarpTarget),
            (std::vector<std::string>{
                "ERROR proxy_config::warp: [WARP] save_warp2_config 写文件失败 path=" +
                second_path() + " bytes=" + std::to_string(before.size()) + " err=" + err}));
  // No partial or truncated file is left behind by the failed write.
  EXPECT_EQ(read_text_file(second_path()), before);
  EXPECT_EQ(load_warp2_config(shared()), account());
}

}  // namespace
}  // namespace quelt::exits
