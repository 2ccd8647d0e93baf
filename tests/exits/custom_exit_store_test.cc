/*
 * Tests the encrypted custom-exit store. migrate_custom_exits maps an engine directory to one
 * opaque store file in the shared parent and moves a plain legacy custom_exits.json into it.
 * write_custom_exit_store encrypts and replaces that file. load_custom_exits migrates first, then
 * copies list, selected, enabled and warp_mode into an EngineSession under its lock. The fixture's
 * TempDir is the shared directory, and each engine kind is a subdirectory below it. The store's
 * path and name are derived from that directory, and stored_plain decrypts the file so the JSON
 * text can be compared.
 */
#include "exits/custom_exit_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// The store code logs under this target, and lines_of keeps only lines from it, so other log
// output cannot disturb the comparisons.
constexpr std::string_view kTarget = "proxy_ffi::quelt_core::engine";

// Each test gets a fresh TempDir, so no store or legacy file carries over from one test to
// another.
class CustomExitStore : public ::testing::Test {
 protected:
  // The shared directory is the TempDir itself, and engine directories sit directly below it.
  std::string shared() const { return dir_.path().string(); }
  std::string engine_dir(std::string_view kind) const { return (dir_ / kind).string(); }
  // Both the path and the bare name come from opaque_file_path and opaque_file_name over the
  // shared directory, so the tests never spell out the store's file name.
  std::string store() const { return opaque_file_path(shared(), "custom_exits"); }
  std::string name() const { return opaque_file_name(shared(), "custom_exits"); }
  // With an empty subdir this is the top-level legacy file; otherwise it is the copy inside that
  // engine's directory.
  std::filesystem::path legacy(std::string_view subdir = {}) const {
    return subdir.empty() ? dir_ / "custom_exits.json" : dir_ / subdir / "custom_exits.json";
  }
  // Creating the parent first lets a legacy file be placed in an engine directory that does not
  // exist yet.
  void write_legacy(std::string_view subdir, std::string_view text) const {
    std::filesystem::create_directories(legacy(subdir).parent_path());
    write_text_file(legacy(subdir), text);
  }
  // Reads the whole store and undoes the storage encryption, so a check can compare the JSON that
  // was written.
  std::string stored_plain() const { return decrypt_for_storage(read_text_file(store())); }
  // The error of a store write that cannot grow a file (FileSizeLimit).
  std::string write_failure() const { return "write " + store() + ": File too large"; }

  TempDir dir_;
};

// Each engine kind, a trailing slash and the shared directory itself all resolve to the same
// store. With no legacy file nothing is written, so the store still does not exist afterwards.
TEST_F(CustomExitStore, EngineDirectoriesShareOneStore) {
  EXPECT_EQ(migrate_custom_exits(engine_dir("mihomo")), store());
  EXPECT_EQ(migrate_custom_exits(engine_dir("xray")), store());
  EXPECT_EQ(migrate_custom_exits(engine_dir("sing-box") + "/"), store());
  EXPECT_EQ(migrate_custom_exits(shared()), store());
  EXPECT_FALSE(std::filesystem::exists(store()));
}

// When both a top-level and a mihomo legacy file exist, the top-level text is stored and both
// plain files are removed. A first byte other than '{' shows that the stored file is not plain
// JSON. The log names the source relative to the shared directory.
TEST_F(CustomExitStore, TopLevelLegacyWinsAndNoPlainCopyStays) {
  write_legacy("", R"({"selected":0})");
  write_legacy("mihomo", R"({"selected":1})");
  LogCapture capture;
  EXPECT_EQ(migrate_custom_exits(engine_dir("mihomo")), store());
  EXPECT_EQ(stored_plain(), R"({"selected":0})");
  EXPECT_NE(read_text_file(store()).front(), '{');
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_FALSE(std::filesystem::exists(legacy("mihomo")));
  EXPECT_EQ(capture.lines_of(kTarget),
            (std::vector<std::string>{"INFO proxy_ffi::quelt_core::engine: [QueltCore] 已迁移 "
                                      "custom_exits.json -> " +
                                      name()}));
}

// With no top-level file, the subdirectories are searched in a fixed order that puts xray ahead of
// mihomo. A plain file named sing-box does not stop the search. Only xray's text is stored, but
// every legacy copy is deleted.
TEST_F(CustomExitStore, FirstEngineSubdirectoryInOrderIsMigrated) {
  write_legacy("mihomo", R"({"selected":2})");
  write_legacy("xray", R"({"selected":1})");
  write_text_file(dir_ / "sing-box", "a file, not a directory");
  LogCapture capture;
  EXPECT_EQ(migrate_custom_exits(shared()), store());
  EXPECT_EQ(stored_plain(), R"({"selected":1})");
  EXPECT_FALSE(std::filesystem::exists(legacy("xray")));
  EXPECT_FALSE(std::filesystem::exists(legacy("mihomo")));
  EXPECT_EQ(capture.lines_of(kTarget),
            (std::vector<std::string>{"INFO proxy_ffi::quelt_core::engine: [QueltCore] 已迁移 "
                                      "xray/custom_exits.json -> " +
                                      name()}));
}

// An existing store stops migration entirely. The stored text stays as it is, both legacy files
// remain, and nothing is logged.
TEST_F(CustomExitStore, ExistingStoreIsNeverOverwrittenByLegacyFiles) {
  ASSERT_TRUE(write_custom_exit_store(store(), R"({"selected":7})"));
  write_legacy("", R"({"selected":0})");
  write_legacy("xray", R"({"selected":1})");
  LogCapture capture;
  EXPECT_EQ(migrate_custom_exits(shared()), store());
  EXPECT_EQ(stored_plain(), R"({"selected":7})");
  EXPECT_TRUE(std::filesystem::exists(legacy()));
  EXPECT_TRUE(std::filesystem::exists(legacy("xray")));
  EXPECT_TRUE(capture.lines_of(kTarget).empty());
}

// A top-level file that cannot be read is passed over in favour of a subdirectory copy.
TEST_F(CustomExitStore, UnreadableTopLevelLegacyFallsToSubdirectories) {
  write_legacy("", std::string("\xff\xfe", 2));
  write_legacy("sing-box", R"({"enabled":true})");
  EXPECT_EQ(migrate_custom_exits(shared()), store());
  EXPECT_EQ(stored_plain(), R"({"enabled":true})");
  // Once the store exists no plain copy is read again, so none is kept.
  EXPECT_FALSE(std::filesystem::exists(legacy()));
  EXPECT_FALSE(std::filesystem::exists(legacy("sing-box")));
}

// While the file size limit holds, migration still returns the store path but creates no store.
// Every legacy file stays untouched.
TEST_F(CustomExitStore, FailedWriteKeepsLegacyFilesAndRetriesLater) {
  write_legacy("", R"({"selected":0})");
  write_legacy("xray", R"({"selected":1})");
  write_legacy("mihomo", R"({"selected":2})");
  const std::string err = write_failure();
  LogCapture capture;
  {
    // The limit lasts only to the end of this scope, so the retry below can grow the file.
    FileSizeLimit no_growth;
    EXPECT_EQ(migrate_custom_exits(shared()), store());
  }
  EXPECT_FALSE(std::filesystem::exists(store()));
  EXPECT_EQ(read_text_file(legacy()), R"({"selected":0})");
  EXPECT_EQ(read_text_file(legacy("xray")), R"({"selected":1})");
  EXPECT_EQ(read_text_file(legacy("mihomo")), R"({"selected":2})");
  // The top-level file fails, then the first subdirectory, and the search stops.
  EXPECT_EQ(capture.lines_of(kTarget),
            (std::vector<std::string>{
                "WARN proxy_ffi::quelt_core::engine: [QueltCore] 迁移 custom_exits.json "
                "写入失败（保留旧文件下次重试）: " +
                    err,
                "WARN proxy_ffi::quelt_core::engine: [QueltCore] 迁移 xray/custom_exits.json "
                "写入失败: " +
                    err,
            }));

  // Once the limit is lifted, the retry picks the top-level file again and cleans up the
  // subdirectory copy.
  EXPECT_EQ(migrate_custom_exits(shared()), store());
  EXPECT_EQ(stored_plain(), R"({"selected":0})");
  EXPECT_FALSE(std::filesystem::exists(legacy("xray")));
}

// A rewrite that cannot grow the file returns the write error and leaves the earlier encrypted
// bytes in place. After the limit ends, the same write succeeds.
TEST_F(CustomExitStore, FailedRewriteLeavesThePreviousStore) {
  ASSERT_TRUE(write_custom_exit_store(store(), R"({"enabled":true})"));
  const std::string before = read_text_file(store());
  {
    FileSizeLimit no_growth;
    EXPECT_EQ(write_custom_exit_store(store(), R"({"enabled":false})"),
              std::unexpected(write_failure()));
  }
  EXPECT_EQ(read_text_file(store()), before);

  ASSERT_TRUE(write_custom_exit_store(store(), R"({"enabled":false})"));
  EXPECT_EQ(stored_plain(), R"({"enabled":false})");
}

// The fields the store fills, for comparison.
struct ExitFields {
  // The list is held as JSON text, so the comparison also covers key order and whitespace.
  std::string list;
  std::int32_t selected;
  bool enabled;
  std::string warp_mode;
  bool operator==(const ExitFields&) const = default;
};

// Reads all four fields under lock_plain; the guard is released when the function returns.
ExitFields fields_of(Cell<EngineSession>& session) {
  auto guard = session.lock_plain();
  return {guard->custom_exits_json, guard->custom_exit_selected, guard->custom_exit_enabled,
          guard->warp_mode};
}

// The session starts with selected set to 5, which the loaded document leaves unchanged unless it
// sets selected itself. The list is stored as compact JSON with its keys sorted: server,
// exit_type, port becomes exit_type, port, server. Wrongly typed values leave their field as it
// was, and unknown keys are ignored. selected keeps the low 32 bits: 4294967297 is 2^32+1 and
// gives 1, and -4294967296 is -2^32 and gives 0. A value beyond the i64 range changes nothing, and
// warp_mode is taken without any check.
TEST_F(CustomExitStore, LoadFillsTheSessionFields) {
  // Every row starts from these values, so that an unchanged field shows.
  const ExitFields previous{"[]", 5, false, "warp_over_proxy"};
  struct Row {
    std::string name;
    std::string document;
    bool encrypted;
    ExitFields fields;
  };
  const std::string list = R"([{"exit_type":"http","port":1,"server":"h"}])";
  const std::vector<Row> rows = {
      {"all four",
       R"({"warp_mode":"warp_in_warp","list":[ {"server":"h","exit_type":"http","port":1} ],)"
       R"("selected":0,"enabled":true,"extra":1})",
       true,
       {list, 0, true, "warp_in_warp"}},
      {"plain text store",
       R"({"list":[],"selected":-1,"enabled":true})",
       false,
       {"[]", -1, true, "warp_over_proxy"}},
      {"list as an object",
       R"({"list":{"b":1,"a":[true]}})",
       true,
       {R"({"a":[true],"b":1})", 5, false, "warp_over_proxy"}},
      {"selected as text or fraction", R"({"selected":"1","enabled":"yes","warp_mode":3})", true,
       previous},
      {"selected fraction", R"({"selected":1.0})", true, previous},
      {"selected low 32 bits",
       R"({"selected":4294967297})",
       true,
       {"[]", 1, false, "warp_over_proxy"}},
      {"selected negative low bits",
       R"({"selected":-4294967296})",
       true,
       {"[]", 0, false, "warp_over_proxy"}},
      {"selected beyond i64", R"({"selected":18446744073709551615})", true, previous},
      {"unchecked warp mode", R"({"warp_mode":"anything"})", true, {"[]", 5, false, "anything"}},
      {"array document", R"([{"selected":1}])", true, previous},
  };
  // Each row rewrites the store and builds a new session, so no field can leak from one row into
  // the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.encrypted) {
      ASSERT_TRUE(write_custom_exit_store(store(), row.document));
    } else {
      // Written without encryption, to show that the loader also accepts a plain JSON store.
      write_text_file(store(), row.document);
    }
    Cell<EngineSession> session;
    // A default session starts with selected at -1, so setting it to 5 shows whether a row changed
    // selected.
    session.lock_plain()->custom_exit_selected = 5;
    LogCapture capture;
    EXPECT_TRUE(load_custom_exits(engine_dir("mihomo"), session));
    EXPECT_EQ(fields_of(session), row.fields);
    // Every row logs the same loaded line and returns success, even when the document changed no
    // field.
    EXPECT_EQ(capture.lines_of(kTarget),
              (std::vector<std::string>{
                  "INFO proxy_ffi::quelt_core::engine: [QueltCore] ✅ 自定义出口已从文件加载: " +
                  store()}));
  }
}

// Loading migrates the legacy xray file before reading, and keys the session does not use are
// ignored.
TEST_F(CustomExitStore, LoadMigratesFirst) {
  write_legacy("xray", R"({"selected":3,"password":"hunter2"})");
  Cell<EngineSession> session;
  EXPECT_TRUE(load_custom_exits(engine_dir("xray"), session));
  EXPECT_EQ(fields_of(session).selected, 3);
  EXPECT_FALSE(std::filesystem::exists(legacy("xray")));
}

// A missing, non-UTF-8, malformed or undecryptable store leaves the default fields, still returns
// success and logs exactly one line. The malformed row's line gives only the length and error
// position, never the content. An undecryptable file ends as a JSON parse warning with no separate
// decryption line.
TEST_F(CustomExitStore, UnusableStoresChangeNothing) {
  const ExitFields initial{"[]", -1, false, "warp_over_proxy"};
  struct Row {
    std::string name;
    std::optional<std::string> content;  // written as is; nothing: no file
    std::string line;
  };
  const std::string json_failed =
      "WARN proxy_ffi::quelt_core::engine: [load_custom_exits] JSON 解析失败 path=";
  const std::vector<Row> rows = {
      {"missing", std::nullopt,
       "DEBUG proxy_ffi::quelt_core::engine: [load_custom_exits] 文件不存在（首次运行） path=" +
           store()},
      {"not utf-8", std::string("\xc3\x28", 2),
       "WARN proxy_ffi::quelt_core::engine: [load_custom_exits] 读取文件失败 "
       "err=invalid utf-8 sequence of 1 bytes from index 0"},
      {"malformed", R"({"password":"hunter2" "list":[]})",
       json_failed + store() + " content_len=32b err=expected `,` or `}` at line 1 column 23"},
      {"undecryptable", "AAAAAAAAAAAAAAAAAAAAAA==",
       json_failed + store() + " content_len=24b err=EOF while parsing a value at line 1 column 0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's file is removed first, so the missing row really has no store.
    std::filesystem::remove(store());
    if (row.content) write_text_file(store(), *row.content);
    Cell<EngineSession> session;
    LogCapture capture;
    EXPECT_TRUE(load_custom_exits(shared(), session));
    EXPECT_EQ(fields_of(session), initial);
    EXPECT_EQ(capture.lines_of(kTarget), (std::vector<std::string>{row.line}));
  }
}

// A FIFO is refused at open as not being a regular file. The load therefore never waits for a
// writer, and the fields keep their defaults.
TEST_F(CustomExitStore, AFifoInTheStoresPlaceIsUnreadableAtOnce) {
  ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0);
  Cell<EngineSession> session;
  LogCapture capture;
  EXPECT_TRUE(load_custom_exits(shared(), session));
  EXPECT_EQ(fields_of(session), (ExitFields{"[]", -1, false, "warp_over_proxy"}));
  EXPECT_EQ(capture.lines_of(kTarget),
            (std::vector<std::string>{"WARN proxy_ffi::quelt_core::engine: [load_custom_exits] "
                                      "读取文件失败 err=open " +
                                      store() + ": not a regular file"}));
}

// The Cell is poisoned by an exception thrown while its guard was held. The load then returns
// internal_lock_poisoned, logs nothing and leaves the fields at their defaults. The check reads
// them through lock_plain, which still works after poisoning.
TEST_F(CustomExitStore, PoisonedSessionIsRefusedUntouched) {
  ASSERT_TRUE(write_custom_exit_store(store(), R"({"selected":2,"enabled":true})"));
  Cell<EngineSession> session;
  try {
    // The guard is destroyed while the exception unwinds, and this poisons the Cell, as the
    // assertion that follows confirms.
    auto guard = session.lock_plain();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(session.poisoned());
  LogCapture capture;
  EXPECT_EQ(load_custom_exits(shared(), session),
            std::unexpected(CoreError::from_code("internal_lock_poisoned")));
  EXPECT_EQ(fields_of(session), (ExitFields{"[]", -1, false, "warp_over_proxy"}));
  EXPECT_TRUE(capture.lines_of(kTarget).empty());
}

}  // namespace
}  // namespace quelt::exits
