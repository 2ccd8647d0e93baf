/*
 * Tests the UI preference store. save_ui_prefs writes the session's five preferences, encrypted,
 * to ui_prefs.json in the data directory. restore_ui_prefs reads them back into an EngineSession
 * one key at a time. An engine subdirectory resolves to its parent's file, and lines under kTarget
 * log each restored key and each failed write. Oversized, malformed, unreadable and
 * empty-directory inputs are expected to leave the session or disk untouched.
 */
#include "core/ui_prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/storage_crypto.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

using testing::LogCapture;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

// Log target whose lines the tests compare exactly.
constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

// The five preferences, comparable as one value.
struct Prefs {
  bool block_ads;
  bool allow_lan;
  std::uint8_t proxy_mode;
  std::optional<std::string> custom_dns_url{};
  std::optional<std::string> engine_override{};
  bool operator==(const Prefs&) const = default;
};

// Copies the five fields under the session lock, so a whole state compares in one EXPECT_EQ.
Prefs prefs_of(Cell<EngineSession>& session) {
  auto s = lock_recover(session, "session");
  return {s->block_ads, s->allow_lan, s->proxy_mode, s->custom_dns_url, s->engine_override};
}

class UiPrefs : public ::testing::Test {
 protected:
  std::string data_dir() const { return dir_.path().string(); }
  std::filesystem::path file() const { return dir_ / "ui_prefs.json"; }
  // The stored file decrypted back to its JSON text.
  std::string stored_plain() const { return decrypt_for_storage(read_text_file(file())); }

  TempDir dir_;
  Cell<EngineSession> session_;
};

TEST_F(UiPrefs, DirectOnAFreshSessionIsStoredEncryptedAsTheExactRecord) {
  lock_recover(session_, "session")->proxy_mode = 1;
  save_ui_prefs(data_dir(), session_);

  const std::string stored = read_text_file(file());
  // The stored text must not look like a plain JSON object. Once decrypted, the keys are sorted,
  // unset strings are null, and mode 1 is written by name as "direct".
  EXPECT_FALSE(stored.starts_with("{"));
  EXPECT_EQ(decrypt_for_storage(stored),
            R"({"allow_lan":false,"block_ads":true,"custom_dns_url":null,)"
            R"("engine_override":null,"proxy_mode":"direct"})");
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Cell<EngineSession> restored;
  restore_ui_prefs(data_dir(), restored);
  EXPECT_EQ(prefs_of(restored).proxy_mode, 1);
}

// From the rows: proxy_mode ignores case but is not trimmed, so " global" gives the same 0 as
// "RULE", while an empty mode keeps 1. Booleans must be JSON booleans. engine_override is trimmed
// and lower-cased, and ignored when blank. custom_dns_url is kept untrimmed. Nulls, wrong types, a
// non-object, truncated JSON and text that does not read as either plain or stored JSON change
// nothing.
TEST_F(UiPrefs, RestoreTakesEachUsableKeyOnItsOwn) {
  // Every row starts from a session in direct mode with the other defaults.
  const Prefs start{.block_ads = true, .allow_lan = false, .proxy_mode = 1};
  struct Row {
    std::string file;
    Prefs expected;
  };
  const std::vector<Row> rows = {
      {R"({"proxy_mode":"GLOBAL"})", {true, false, 2, {}, {}}},
      {R"({"proxy_mode":" global"})", {true, false, 0, {}, {}}},
      {R"({"proxy_mode":""})", start},
      {R"({"proxy_mode":"RULE","block_ads":false,"allow_lan":true})", {false, true, 0, {}, {}}},
      {R"({"block_ads":"false","allow_lan":1})", start},
      {R"({"engine_override":" MiHoMo\n"})", {true, false, 1, {}, "mihomo"}},
      {R"({"engine_override":"   "})", start},
      {R"({"custom_dns_url":" https://dns.example/q "})",
       {true, false, 1, " https://dns.example/q ", {}}},
      {R"({"custom_dns_url":null,"engine_override":null})", start},
      {R"({"custom_dns_url":5})", start},
      {R"(["proxy_mode","global"])", start},
      {R"({"proxy_mode":"global")", start},
      {"bm90IGEgc3RvcmU=", start},
      {"\xff{\"proxy_mode\":\"global\"}", start},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    write_text_file(file(), row.file);
    Cell<EngineSession> session;
    // Each row starts in mode 1, so a row that changes nothing must leave exactly `start`.
    lock_recover(session, "session")->proxy_mode = 1;
    restore_ui_prefs(data_dir(), session);
    EXPECT_EQ(prefs_of(session), row.expected);
  }
}

TEST_F(UiPrefs, RestoreLogsEachTakenKeyWithTheDnsPathRedacted) {
  write_text_file(file(), R"({"allow_lan":true,"block_ads":false,)"
                          R"("custom_dns_url":"https://dns.example/dns-query?token=abc",)"
                          R"("engine_override":" MiHoMo ","proxy_mode":"Global"})");
  LogCapture capture;
  restore_ui_prefs(data_dir(), session_);
  // One line per taken key, in this order. The DNS URL keeps its scheme and host but hides its
  // path and query. The engine value is logged as read, blanks included, and the mode is
  // lower-cased.
  EXPECT_EQ(
      capture.lines_of(kTarget),
      (std::vector<std::string>{
          "INFO proxy_ffi::quelt_core::engine: 已从 ui_prefs 恢复广告过滤开关 block_ads=false",
          "INFO proxy_ffi::quelt_core::engine: 已从 ui_prefs 恢复 DNS override "
          "dns=https://dns.example/<redacted>",
          "INFO proxy_ffi::quelt_core::engine: 已从 ui_prefs 恢复局域网共享 allow_lan=true",
          "INFO proxy_ffi::quelt_core::engine: 已从 ui_prefs 恢复代理模式 proxy_mode=global",
          "INFO proxy_ffi::quelt_core::engine: 已从 ui_prefs 恢复引擎覆盖 engine= MiHoMo ",
      }));
}

TEST_F(UiPrefs, EngineDirectoryAndItsParentShareTheFileAndSaveKeepsOtherKeys) {
  // Written by another program, plain.
  write_text_file(file(), R"({"allow_lan":true,"custom_dns_url":"https://dns.example/q",)"
                          R"("engine_override":"MIHOMO","unknown":1})");
  // Both restore and save given the mihomo subdirectory still use the parent's ui_prefs.json.
  const std::string engine_dir = (dir_ / "mihomo").string();
  restore_ui_prefs(engine_dir, session_);
  lock_recover(session_, "session")->proxy_mode = 2;
  save_ui_prefs(engine_dir, session_);

  EXPECT_FALSE(std::filesystem::exists(dir_ / "mihomo" / "ui_prefs.json"));
  // The expected record holds only the five preference keys. It carries allow_lan and the DNS URL
  // over from the plain file, lower-cases the engine and writes mode 2 as "global".
  EXPECT_EQ(stored_plain(),
            R"({"allow_lan":true,"block_ads":true,"custom_dns_url":"https://dns.example/q",)"
            R"("engine_override":"mihomo","proxy_mode":"global"})");
}

TEST_F(UiPrefs, OversizedFileIsIgnored) {
  // 2 << 20 pads the file past 2 MiB. The whole file is skipped, so even its valid proxy_mode is
  // not taken and the mode stays 0.
  write_text_file(file(), R"({"proxy_mode":"global","pad":")" + std::string(2 << 20, 'x') + "\"}");
  restore_ui_prefs(data_dir(), session_);
  EXPECT_EQ(prefs_of(session_).proxy_mode, 0);
}

TEST_F(UiPrefs, EmptyDataDirectoryReadsAndWritesNothing) {
  // An empty data directory must not create or change ui_prefs.json in the working directory,
  // whether or not one already exists there.
  const bool existed = std::filesystem::exists("ui_prefs.json");
  lock_recover(session_, "session")->proxy_mode = 2;
  save_ui_prefs("", session_);
  EXPECT_EQ(std::filesystem::exists("ui_prefs.json"), existed);
  EXPECT_FALSE(read_ui_prefs_document(""));
}

TEST_F(UiPrefs, FailedWriteWarnsAndLeavesTheStoredFile) {
  write_text_file(file(), R"({"proxy_mode":"global"})");
  LogCapture capture;
  {
    quelt::testing::FileSizeLimit no_growth;  // every write of new content fails
    save_ui_prefs(data_dir(), session_);
  }

  const auto lines = capture.lines_of(kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "WARN proxy_ffi::quelt_core::engine: ui_prefs 写盘失败，设置可能不持久 error="))
      << lines[0];
  // The warning ends with the system error text for the refused write, and the old plain file
  // stays byte for byte.
  EXPECT_TRUE(lines[0].ends_with("File too large")) << lines[0];
  EXPECT_EQ(read_text_file(file()), R"({"proxy_mode":"global"})");
}

}  // namespace
}  // namespace quelt
