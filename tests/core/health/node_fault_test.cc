/*
 * Checks the node-fault notice and the selection marker that processes sharing a data directory
 * use to tell each other about a failed node and a user's choice. A notice lives in the core's
 * node_fault_notice cell and in an encrypted, owner-only file. Loading replaces the cell with
 * whatever the file yields, so another process's write or delete becomes visible. A marker written
 * on selection can void the notice of a node other than the one chosen, and read_select_marker
 * finds a marker by time and group.
 */
#include "core/health/node_fault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/core_creation.h"
#include "core/core_fixture.h"
#include "core/data_root.h"
#include "core/groups/proxy_group_snapshot.h"
#include "core/quelt_core.h"
#include "engine_double/engine_double_harness.h"
#include "foundation/file_names.h"
#include "foundation/storage_crypto.h"
#include "platform/process.h"
#include "support/dead_port.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

// Logged when readable text cannot be turned into a notice. kReadWarning covers a file that cannot
// be read as text at all, such as invalid UTF-8, one over kNodeFaultFileMaxBytes or a symlink.
constexpr std::string_view kParseWarning = "[NodeFault] 通告解析失败，按无通告处理";
constexpr std::string_view kReadWarning = "[NodeFault] 读通告失败";

// Two alternatives, the first without a rate text, so writing a null field is covered.
NodeFaultNotice sample_notice(std::string node = "🇭🇰 HK-01", std::uint64_t since_ms = 1000) {
  return NodeFaultNotice{
      .node = node,
      .display = "HK-01",
      .rate_text = "1.5x",
      .since_ms = since_ms,
      .alternatives = {{.name = "JP-1", .delay_ms = 80, .display = "JP-1", .rate_text = {}},
                       {.name = "US-2", .delay_ms = 120, .display = "US-2", .rate_text = "2x"}},
      .acked = false,
  };
}

class NodeFaultTest : public ::testing::Test {
 protected:
  // The on-disk name comes from opaque_file_path rather than the logical name, so tests find the
  // file the same way the core does.
  std::filesystem::path notice_path() const {
    return opaque_file_path(env_.data_dir().string(), kNodeFaultNoticeLogicalName);
  }
  std::filesystem::path marker_path() const {
    return opaque_file_path(env_.data_dir().string(), kSelectMarkerLogicalName);
  }
  // A copy of the in-memory notice, taken under the cell's lock.
  std::optional<NodeFaultNotice> cell() {
    return *lock_recover(core_->node_fault_notice, "node_fault_notice");
  }
  // Files of the data directory, by name, but those the core wrote when it
  // was created.
  std::vector<std::string> data_files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(env_.data_dir())) {
      const std::string name = entry.path().filename().string();
      if (std::find(created_files_.begin(), created_files_.end(), name) == created_files_.end()) {
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  core_testing::TestCoreEnv env_;
  CoreHandle core_ = env_.create();
  // Initialised after core_ because members initialise in declaration order, so the snapshot
  // already holds the files the core wrote when it was created. Declared above core_, it would let
  // those files show up in data_files().
  const std::vector<std::string> created_files_ = [this] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(env_.data_dir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }();
};

TEST(NodeFaultJson, WritesCompactFieldOrderWithNulls) {
  // Fields come out in declaration order with no spaces, and an absent rate_text or group is
  // written as null. The last check shows the text parses back to an equal notice.
  EXPECT_EQ(node_fault_notice_json(sample_notice()),
            R"({"node":"🇭🇰 HK-01","display":"HK-01","rate_text":"1.5x","since_ms":1000,)"
            R"("alternatives":[{"name":"JP-1","delay_ms":80,"display":"JP-1","rate_text":null},)"
            R"({"name":"US-2","delay_ms":120,"display":"US-2","rate_text":"2x"}],"acked":false})");
  EXPECT_EQ(select_marker_json({.group = std::nullopt, .node = "n1", .at_ms = 7}),
            R"({"group":null,"node":"n1","at_ms":7})");
  EXPECT_EQ(parse_node_fault_notice(node_fault_notice_json(sample_notice())), sample_notice());
}

TEST(NodeFaultJson, ReadsStrictly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // An absent rate_text, unknown extra fields and an array listing the fields in order are all
  // accepted. A missing acked, a duplicate key, a negative since_ms, a delay_ms past 32 bits, a
  // wrong type, trailing text, truncation, invalid bytes and empty text are rejected.
  const std::vector<Case> cases = {
      {R"({"node":"a","display":"a","since_ms":1,"alternatives":[],"acked":true})", true},
      {R"({"node":"a","display":"a","rate_text":null,"since_ms":1,"alternatives":[],"acked":true,"extra":[1]})",
       true},
      {R"(["a","a",null,1,[["b",5,"b",null]],false])", true},
      {R"({"node":"a","display":"a","since_ms":1,"alternatives":[]})", false},  // no acked
      {R"({"node":"a","node":"b","display":"a","since_ms":1,"alternatives":[],"acked":true})",
       false},
      {R"({"node":"a","display":"a","since_ms":-1,"alternatives":[],"acked":true})", false},
      {R"({"node":"a","display":"a","since_ms":1,"alternatives":[{"name":"b","delay_ms":4294967296,"display":"b"}],"acked":true})",
       false},
      {R"({"node":"a","display":"a","since_ms":1,"alternatives":[],"acked":"yes"})", false},
      {R"({"node":"a","display":"a","since_ms":1,"alternatives":[],"acked":true} x)", false},
      {R"({"node":"a","display":"a","since_ms":1,"alterna)", false},
      {"\xff\xfe garbage", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_node_fault_notice(c.text).has_value(), c.valid);
  }
  // The error text names the missing field and the position where parsing stopped.
  EXPECT_EQ(parse_node_fault_notice(R"({"node":"a","display":"a","since_ms":1,"alternatives":[]})")
                .error(),
            "missing field `acked` at line 1 column 57");
  // A marker without a group parses with the group unset.
  const auto marker = parse_select_marker(R"({"node":"n","at_ms":3})");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(*marker, (SelectMarker{.group = std::nullopt, .node = "n", .at_ms = 3}));
}

TEST_F(NodeFaultTest, WrittenEncryptedOwnerOnlyAndReadBackByAnotherCore) {
  // The write updates the cell as well as the file.
  ASSERT_TRUE(write_fault_notice(*core_, sample_notice()).has_value());
  EXPECT_EQ(cell(), sample_notice());
  const std::string stored = testing::read_text_file(notice_path());
  // The stored text does not carry the display name in the clear, and decrypting it gives exactly
  // the compact JSON.
  EXPECT_EQ(stored.find("HK-01"), std::string::npos);
  EXPECT_EQ(decrypt_for_storage(stored), node_fault_notice_json(sample_notice()));
  struct stat info {};
  ASSERT_EQ(::stat(notice_path().c_str(), &info), 0);
  // Owner read and write only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Exactly one new file, so no temporary file is left behind.
  EXPECT_EQ(data_files(), std::vector<std::string>{notice_path().filename().string()});

  // Another process on the same data directory.
  CoreHandle other = env_.create();
  // The second core reads the notice from disk, not from the first core's cell.
  EXPECT_EQ(load_fault_notice(*other), sample_notice());
}

TEST_F(NodeFaultTest, UnreadableFilesReadAsNoNotice) {
  struct Case {
    std::string name;
    std::string content;
    std::string_view warning;  // empty: none
  };
  // Unencrypted JSON still loads without a warning. Undecodable or truncated text gives the parse
  // warning, and bytes that are not UTF-8 or a file one byte over the limit give the read warning.
  // In every case the cell ends equal to the loaded value, so the stale notice put there first is
  // dropped.
  const std::vector<Case> cases = {
      {"plain JSON", node_fault_notice_json(sample_notice()), ""},
      {"garbage", "bm90IGEgbm90aWNl", kParseWarning},
      {"truncated", node_fault_notice_json(sample_notice()).substr(0, 30), kParseWarning},
      {"not UTF-8", "\xc3\x28", kReadWarning},
      {"oversized", std::string(kNodeFaultFileMaxBytes + 1, 'A'), kReadWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *lock_recover(core_->node_fault_notice, "node_fault_notice") = sample_notice("stale");
    testing::write_text_file(notice_path(), c.content);
    testing::LogCapture log;
    const std::optional<NodeFaultNotice> loaded = load_fault_notice(*core_);
    EXPECT_EQ(loaded.has_value(), c.warning.empty());
    EXPECT_EQ(cell(), loaded);
    if (!c.warning.empty()) {
      EXPECT_EQ(log.find(c.warning).size(), 1u);
    } else {
      EXPECT_TRUE(log.find("[NodeFault]").empty());
    }
  }

  // A symlink is not followed; a missing file is silent.
  std::filesystem::remove(notice_path());
  const std::filesystem::path elsewhere = env_.dir() / "notice";
  testing::write_text_file(elsewhere, node_fault_notice_json(sample_notice()));
  // The symlink points at a valid notice elsewhere, yet loading gives nothing and logs one read
  // warning.
  std::filesystem::create_symlink(elsewhere, notice_path());
  testing::LogCapture log;
  EXPECT_EQ(load_fault_notice(*core_), std::nullopt);
  EXPECT_EQ(log.find(kReadWarning).size(), 1u);
  std::filesystem::remove(notice_path());
  // Once the file is gone, loading gives nothing and the warning count stays at one.
  EXPECT_EQ(load_fault_notice(*core_), std::nullopt);
  EXPECT_EQ(log.find(kReadWarning).size(), 1u);
}

TEST_F(NodeFaultTest, DeleteLogsOnlyWhenTheCellHeldANotice) {
  testing::LogCapture log;
  // The cell is empty, so nothing is logged.
  delete_fault_notice(*core_, "engine_stop");
  EXPECT_TRUE(log.find("[NodeFault]").empty());

  ASSERT_TRUE(write_fault_notice(*core_, sample_notice()).has_value());
  std::filesystem::remove(notice_path());  // gone already: another process deleted it
  // Deleting a file that is already gone still clears the cell and logs the reason, because the
  // cell held a notice.
  delete_fault_notice(*core_, "engine_stop");
  EXPECT_EQ(cell(), std::nullopt);
  EXPECT_TRUE(
      log.contains("INFO proxy_ffi::quelt_core::node_fault: [NodeFault] 已清除节点故障通告 "
                   "reason=engine_stop"));

  ASSERT_TRUE(write_fault_notice(*core_, sample_notice()).has_value());
  CoreHandle other = env_.create();
  // A second core deletes the file. The first core's next load finds no notice and clears its own
  // cell too.
  delete_fault_notice(*other, "current_node_ok");
  EXPECT_FALSE(std::filesystem::exists(notice_path()));
  EXPECT_EQ(load_fault_notice(*core_), std::nullopt);
  EXPECT_EQ(cell(), std::nullopt);
}

// Set in the child the test below runs itself in.
constexpr const char* kInWorkingDirVariable = "QUELT_TEST_IN_OWN_WORKING_DIR";

TEST_F(NodeFaultTest, WithoutADataRootTheCellIsTheOnlyStore) {
  // A core without a data root keeps its install id in the working
  // directory: the test runs again in a child working in a folder of its own.
  if (std::getenv(kInWorkingDirVariable) == nullptr) {
    const testing::TempDir work;
    auto ran = process::run({std::filesystem::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=NodeFaultTest.WithoutADataRootTheCellIsTheOnlyStore"},
                            {.stdin_mode = process::Stdio::null(),
                             .env_set = {{kInWorkingDirVariable, "1"}},
                             .working_dir = work.path()},
                            std::chrono::seconds(60));
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
    // Looking for one passed test guards against a filter that matched nothing, which would also
    // exit successfully.
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out;
    return;
  }
  // Child run: an empty data root gives a core that keeps the notice in its cell only.
  auto bare = create_quelt_core("", false, "", "", env_.options());
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(write_fault_notice(**bare, sample_notice()).has_value());
  EXPECT_EQ(load_fault_notice(**bare), sample_notice());
  delete_fault_notice(**bare, "engine_stop");
  EXPECT_EQ(load_fault_notice(**bare), std::nullopt);
  // Without a data root no marker is written and nothing is voided, and reading a marker from an
  // empty directory path finds none.
  EXPECT_EQ(write_select_marker(**bare, std::nullopt, "n", std::nullopt), std::nullopt);
  EXPECT_EQ(read_select_marker("", 0, "PROXY"), std::nullopt);
  // The child run also leaves no new file in the fixture's data directory.
  EXPECT_TRUE(data_files().empty());
}

TEST_F(NodeFaultTest, AcknowledgesOnlyTheNoticeOfNodeAndTime) {
  ASSERT_TRUE(write_fault_notice(*core_, sample_notice("a", 1000)).has_value());
  testing::LogCapture log;
  // since_ms 999 does not match the stored 1000. The call still succeeds, but it changes nothing
  // and logs the mismatch.
  ASSERT_TRUE(ack_fault_notice(*core_, "a", 999).has_value());
  EXPECT_FALSE(load_fault_notice(*core_)->acked);
  EXPECT_TRUE(
      log.contains("[NodeFault] ack 的不是当前通告，忽略 acked_node=a since_ms=999 "
                   "current_node=a current_since=1000"));

  ASSERT_TRUE(ack_fault_notice(*core_, "a", 1000).has_value());
  EXPECT_TRUE(load_fault_notice(*core_)->acked);
  // Backdating the file's time by an hour shows whether the repeated ack rewrote it. An unchanged
  // time means an already acked notice is not written again.
  const auto written = std::filesystem::last_write_time(notice_path());
  std::filesystem::last_write_time(notice_path(), written - std::chrono::hours(1));
  ASSERT_TRUE(ack_fault_notice(*core_, "a", 1000).has_value());  // nothing more to write
  EXPECT_EQ(std::filesystem::last_write_time(notice_path()), written - std::chrono::hours(1));
}

TEST_F(NodeFaultTest, SelectMarkerVoidsAnotherNodesNoticeForPlainAndMainGroupChoices) {
  ASSERT_TRUE(write_fault_notice(*core_, sample_notice("bad")).has_value());
  // A burst cache naming a main group lets the marker code tell main-group choices from others
  // without asking an engine.
  store_burst_cache(*core_, {.groups = {{.name = "🚀 节点选择", .is_main = true}},
                             .source = ProxyGroupSource::Live,
                             .main_group = "🚀 节点选择"});
  // Each marker write advances stop_epoch by one, which is checked after the loop.
  const std::uint64_t epoch = core_->stop_epoch.load();
  struct Case {
    std::optional<std::string_view> group;
    std::string_view node;
    std::optional<std::string> voided;
  };
  // The result is the node whose notice was voided. A plain choice, or one in the main group by
  // its own name or the Proxy alias, voids the notice when it picks a node other than the
  // notice's. A choice in another group does not void it.
  const std::vector<Case> cases = {
      {std::nullopt, " other ", "bad"},
      {std::nullopt, " bad ", std::nullopt},  // trimmed: the notice's own node
      {"Proxy", "other", "bad"},              // an alias of the main group
      {"🚀 节点选择", "other", "bad"},         // the main group itself
      {"Streaming", "other", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group.value_or("-"));
    EXPECT_EQ(write_select_marker(*core_, c.group, c.node, std::nullopt), c.voided);
  }
  EXPECT_EQ(core_->stop_epoch.load(), epoch + cases.size());
  // The marker file holds only the latest write, the Streaming choice.
  const auto marker =
      parse_select_marker(decrypt_for_storage(testing::read_text_file(marker_path())));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->group, "Streaming");
  EXPECT_EQ(marker->node, "other");
  EXPECT_EQ(cell(), sample_notice("bad"));  // a marker never removes the notice itself
}

TEST_F(NodeFaultTest, SelectionInAGroupAsksTheGivenControlApiForTheMainGroup) {
  ASSERT_TRUE(write_fault_notice(*core_, sample_notice("bad")).has_value());
  // The given API's /proxies lists Main as a Selector. With a port to ask, a group named Main
  // counts as the main group.
  testing::HttpServer api;
  api.answer("GET", "/proxies",
             testing::Answer::text(200, R"({"proxies":{"Main":{"type":"Selector","all":["a"],)"
                                        R"("now":"a"},"a":{"type":"Shadowsocks"}}})"));
  EXPECT_EQ(write_select_marker(*core_, "Main", "other", api.port()), "bad");
  EXPECT_EQ(write_select_marker(*core_, "Streaming", "other", api.port()), std::nullopt);
  // Unreachable: the choice counts as made outside the main group.
  const testing::DeadPort unreachable;
  EXPECT_EQ(write_select_marker(*core_, "Main", "other", unreachable.port()), std::nullopt);
}

TEST_F(NodeFaultTest, NoteUserSelectedOtherDeletesOnlyTheVoidedNotice) {
  ASSERT_TRUE(write_fault_notice(*core_, sample_notice("bad")).has_value());
  testing::LogCapture log;
  // Neither an empty value nor another node's name removes the file. Only the name of the node
  // whose notice was voided deletes it and logs the reason.
  note_user_selected_other(*core_, std::nullopt);
  note_user_selected_other(*core_, "someone else");
  EXPECT_TRUE(std::filesystem::exists(notice_path()));
  note_user_selected_other(*core_, "bad");
  EXPECT_FALSE(std::filesystem::exists(notice_path()));
  EXPECT_TRUE(log.contains("[NodeFault] 已清除节点故障通告 reason=user_selected_other"));
}

TEST_F(NodeFaultTest, ReadSelectMarkerBySinceTimeAndGroup) {
  // Writes the encrypted marker file directly, for node n at 500 ms, so reading is tested apart
  // from write_select_marker.
  const auto write_marker = [&](std::optional<std::string> group) {
    testing::write_text_file(
        marker_path(),
        *encrypt_for_storage(select_marker_json({.group = group, .node = "n", .at_ms = 500})));
  };
  const std::string dir = env_.data_dir().string();
  write_marker(std::nullopt);
  // A marker counts only if it was made at or after the since time: 500 matches and 501 does not.
  EXPECT_EQ(read_select_marker(dir, 500, "PROXY"), "n");
  EXPECT_EQ(read_select_marker(dir, 501, "PROXY"), std::nullopt);
  write_marker("Proxy");
  // A marker in the Proxy alias counts for a differently named main group, and so does one in the
  // main group by its own name.
  EXPECT_EQ(read_select_marker(dir, 0, "节点选择"), "n");
  write_marker("节点选择");
  EXPECT_EQ(read_select_marker(dir, 0, "节点选择"), "n");
  // A path ending in /mihomo below the data directory finds the same marker.
  EXPECT_EQ(read_select_marker(dir + "/mihomo", 0, "节点选择"), "n");
  write_marker("Streaming");
  // Another group's marker gives nothing, and so does an undecryptable file.
  EXPECT_EQ(read_select_marker(dir, 0, "节点选择"), std::nullopt);
  testing::write_text_file(marker_path(), "garbage");
  EXPECT_EQ(read_select_marker(dir, 0, "PROXY"), std::nullopt);
}

TEST_F(NodeFaultTest, AReaderNeverSeesAHalfWrittenNotice) {
  testing::LogCapture log;
  CoreHandle reader_core = env_.create();
  std::atomic<bool> writing{true};
  // Loads about every 200 µs while the main thread rewrites the notice 1000 times, each time with
  // new contents.
  std::thread reader([&] {
    while (writing.load()) {
      (void)load_fault_notice(*reader_core);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (std::uint64_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(write_fault_notice(*core_, sample_notice("n" + std::to_string(i), i)).has_value());
  }
  writing.store(false);
  reader.join();
  // No read or parse warning means no load saw a partial file, and a single data file means no
  // temporary file remained.
  EXPECT_TRUE(log.find(kParseWarning).empty());
  EXPECT_TRUE(log.find(kReadWarning).empty());
  EXPECT_EQ(data_files().size(), 1u);
}

}  // namespace
}  // namespace quelt
