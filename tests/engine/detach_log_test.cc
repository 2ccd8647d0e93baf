/*
 * Tests the engine's detach mode: the QUELT_DETACH switch, where the stdio log lives, how it is
 * opened, split into lines and counted, the shell watchdog that empties it past a size cap while
 * the engine runs, and helpers that pick a bind-failure line and the engine ports it names.
 * EnvGuard sets the switch for one scope, TempDir holds the files, and LogCapture collects the
 * warnings each path must emit. The watchdog tests spawn real sleep processes as engines, and each
 * test that keeps its engine running kills and reaps it before returning.
 */
#include "engine/detach_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "engine/engine_spawn.h"
#include "support/engine_stand_in.h"
#include "support/env_guard.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/program_started.h"
#include "support/recording_script.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

using testing::EnvGuard;
using testing::LogCapture;
using testing::TempDir;

// lstat reports the path itself rather than a symlink's target; only the permission bits are
// returned. A failed lstat fails the test and yields the zeroed mode.
unsigned lstat_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(DetachMode, OnlyTheExactValueOneEnablesIt) {
  struct Row {
    std::optional<std::string_view> value;
    bool enabled;
  };
  // Only the exact string "1" enables detach mode; other true-looking spellings, surrounding
  // spaces, empty and unset all leave it off.
  const Row rows[] = {{"1", true},   {"true", false}, {"01", false},        {" 1", false},
                      {"1 ", false}, {"", false},     {std::nullopt, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    EnvGuard env("QUELT_DETACH", row.value);
    EXPECT_EQ(detach_mode_enabled(), row.enabled);
  }
}

TEST(DetachLogPath, DropsTrailingSeparatorsAndRefusesBlankDirectories) {
  struct Row {
    std::string_view data_dir;
    std::optional<std::filesystem::path> path;
  };
  // Trailing slashes and backslashes are dropped before the engine's log name is appended, and an
  // all-slash directory becomes the root. Empty, ASCII-whitespace and ideographic-space
  // directories give no path.
  const Row rows[] = {
      {"/data/mihomo", "/data/mihomo/mihomo-stdio.log"},
      {"/data/mihomo///", "/data/mihomo/mihomo-stdio.log"},
      {"/data/mihomo\\/", "/data/mihomo/mihomo-stdio.log"},
      {"///", "/mihomo-stdio.log"},
      {"", std::nullopt},
      {"  \t", std::nullopt},
      {"\u3000", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data_dir);
    EXPECT_EQ(detach_log_path(row.data_dir, "mihomo"), row.path);
  }
}

TEST(OpenDetachLog, StartsAFreshPrivateLogInPlaceOfTheOldOne) {
  TempDir dir;
  testing::write_text_file(dir / "mihomo-stdio.log", "old run\n");
  LogCapture logs;

  // A trailing slash on the data directory still yields the same log path.
  process::Stdio out = open_detach_log(dir.path().native() + "/", "mihomo");

  EXPECT_EQ(out.kind, process::Stdio::Kind::AppendFile);
  EXPECT_EQ(out.file, dir / "mihomo-stdio.log");
  // The old run's text is gone: the log is recreated empty with mode 0600, and the chosen path is
  // logged.
  EXPECT_EQ(testing::read_text_file(dir / "mihomo-stdio.log"), "");
  EXPECT_EQ(lstat_mode(dir / "mihomo-stdio.log"), 0600u);
  EXPECT_TRUE(logs.contains("[mihomo] detach stdio → " + (dir / "mihomo-stdio.log").native()));
}

TEST(OpenDetachLog, ReplacesASymlinkRatherThanWritingThroughIt) {
  TempDir dir;
  testing::write_text_file(dir / "precious", "keep me\n");
  // The log's name is a symlink to another file.
  std::filesystem::create_symlink(dir / "precious", dir / "mihomo-stdio.log");

  process::Stdio out = open_detach_log(dir.path().native(), "mihomo");

  EXPECT_EQ(out.kind, process::Stdio::Kind::AppendFile);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "mihomo-stdio.log"));
  // The link is replaced by a regular file, and its former target keeps its contents.
  EXPECT_EQ(testing::read_text_file(dir / "precious"), "keep me\n");
}

TEST(OpenDetachLog, WithoutAUsableFileTheOutputGoesToDevNull) {
  TempDir dir;
  // A directory where the log should be: it can be neither removed nor opened.
  std::filesystem::create_directory(dir / "mihomo-stdio.log");
  // A whitespace-only directory yields no path, and a directory at the log path can be neither
  // removed nor opened. Both fall back to Null stdio with the same warning.
  const std::string blank_dir = "   ";
  for (const std::string& data_dir : {blank_dir, dir.path().native()}) {
    SCOPED_TRACE(data_dir);
    LogCapture logs;

    process::Stdio out = open_detach_log(data_dir, "mihomo");

    EXPECT_EQ(out.kind, process::Stdio::Kind::Null);
    EXPECT_TRUE(
        logs.contains("[mihomo] detach 日志无法落盘,退回 /dev/null(启动失败原因将无处可查)"));
  }
}

TEST(DetachLogLines, CountsLinesWithOrWithoutAFinalNewline) {
  struct Row {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // CR before LF is stripped, a final newline adds no empty line, and "\n\n" gives two empty
  // lines.
  const Row rows[] = {
      {"", {}},           {"a\nb\n", {"a", "b"}}, {"a\nb", {"a", "b"}}, {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(detach_log_lines(row.text), row.lines);
  }
}

TEST(DetachLogLineCount, AnOldLogThatCanBeDeletedGivesZeroAndIsGone) {
  TempDir dir;
  testing::write_text_file(dir / "mihomo-stdio.log", "a\nb\n");
  EnvGuard env("QUELT_DETACH", "1");

  // In detach mode a leftover log is deleted, so counting starts from zero.
  EXPECT_EQ(detach_log_line_count(dir.path().native()), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "mihomo-stdio.log"));
}

TEST(DetachLogLineCount, OutsideDetachModeTheLogIsLeftAlone) {
  TempDir dir;
  testing::write_text_file(dir / "mihomo-stdio.log", "a\nb\n");
  EnvGuard env("QUELT_DETACH", std::nullopt);

  // Outside detach mode the count is also zero, but the file is kept.
  EXPECT_EQ(detach_log_line_count(dir.path().native()), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "mihomo-stdio.log"));
}

TEST(DetachLogLineCount, AnUnreadableOldLogResetsTheCursorWithAWarning) {
  TempDir dir;
  std::filesystem::create_directory(dir / "mihomo-stdio.log");
  EnvGuard env("QUELT_DETACH", "1");
  LogCapture logs;

  // A directory at the log path can be neither deleted nor read, so each failure logs its own
  // warning once and the cursor is zero.
  EXPECT_EQ(detach_log_line_count(dir.path().native()), 0u);
  EXPECT_EQ(logs.find("[adapter] 删除旧 detach 日志失败").size(), 1u);
  EXPECT_EQ(logs.find("[adapter] 读取残留 detach 日志失败,游标归零").size(), 1u);
}

EngineSpawnSpec detach_spec(const TempDir& dir) {
  // detach = true is what makes start_detach_log_watchdog start its loop; the test at the end of
  // this group sets it false.
  return EngineSpawnSpec{.engine = "mihomo", .data_dir = dir.path().native(), .detach = true};
}

// The engine's name reads like a stat line's end of a zombie, and breaks
// the line there: the state is the field after the last ')', on the last
// line.
TEST(DetachLogWatchdog, EmptiesALogThatGrewPastTheCapWhileTheEngineLives) {
  TempDir dir;
  const std::filesystem::path log_path = dir / "mihomo-stdio.log";
  testing::write_text_file(log_path, "");
  // The log starts one byte past the cap, so the first check must empty it.
  std::filesystem::resize_file(log_path, kRawEngineLogCap + 1);
  // The engine runs sleep through a symlink with this name, and the watchdog must still treat it
  // as alive.
  const std::filesystem::path sleep = dir / "a) Z (\nb";
  std::filesystem::create_symlink(process::find_in_path("sleep", "/usr/bin:/bin").value(), sleep);
  auto engine = process::spawn({sleep.string(), "30"});
  ASSERT_TRUE(engine);
  LogCapture logs;

  // The watchdog returns the engine's pid, whether or not a loop starts.
  std::uint32_t pid =
      start_detach_log_watchdog(*engine, detach_spec(dir), EngineTools::from_system_dirs());

  EXPECT_EQ(pid, static_cast<std::uint32_t>(engine->pid()));
  EXPECT_EQ(logs.find("[adapter] detach 日志截断看门狗已起").size(), 1u);
  // The loop checks every 2 s; wait for it with a generous bound.
  for (int i = 0; i < 100 && std::filesystem::file_size(log_path) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(std::filesystem::file_size(log_path), 0u);
  // The engine is killed and reaped so that no process outlives the test.
  ASSERT_TRUE(engine->kill(SIGKILL));
  ASSERT_TRUE(engine->wait());
}

// An engine that has exited but is not reaped yet (its parent gone, the
// machine's first process reaping late or never) still answers signal 0.
TEST(DetachLogWatchdog, EndsOnceTheEngineHasExitedThoughNotReaped) {
  TempDir dir;
  const std::filesystem::path log_path = dir / "mihomo-stdio.log";
  testing::write_text_file(log_path, "");
  auto engine = process::spawn({"sleep", "30"});
  ASSERT_TRUE(engine);
  start_detach_log_watchdog(*engine, detach_spec(dir), EngineTools::from_system_dirs());
  // Checks that a watchdog process is running for this log path before the engine is killed.
  ASSERT_TRUE(testing::some_process_names(log_path.native())) << "no watchdog";

  // engine->wait() only runs after the check, so during the check the engine remains an unreaped
  // zombie.
  testing::signal_and_await(engine->pid(), SIGKILL);

  // The watchdog must notice the exit within 30 seconds and end.
  EXPECT_TRUE(testing::eventually([&] { return !testing::some_process_names(log_path.native()); },
                                  std::chrono::seconds(30)))
      << "the watchdog runs on beside its engine's zombie";
  ASSERT_TRUE(engine->wait());
}

TEST(DetachLogWatchdog, OutsideDetachModeNoLoopIsStarted) {
  TempDir dir;
  testing::RecordingScript sh(dir.path(), "sh", "exit 0");
  EngineTools tools{.sh = sh.path()};
  auto engine = process::spawn({"sleep", "30"});
  ASSERT_TRUE(engine);
  EngineSpawnSpec spec = detach_spec(dir);
  spec.detach = false;

  // With detach off, the pid comes back and the recording shell is never run.
  EXPECT_EQ(start_detach_log_watchdog(*engine, spec, tools),
            static_cast<std::uint32_t>(engine->pid()));
  EXPECT_TRUE(sh.runs().empty());
}

TEST(DetachLogWatchdog, AShellThatCannotStartOrFailsIsOnlyLogged) {
  TempDir dir;
  testing::RecordingScript failing_sh(dir.path(), "sh", "exit 3");
  auto engine = process::spawn({"sleep", "30"});
  ASSERT_TRUE(engine);
  const auto pid = static_cast<std::uint32_t>(engine->pid());
  struct Row {
    std::filesystem::path sh;
    std::string_view warning;
  };
  // An empty shell path cannot start, and a script exiting 3 fails, each with its own warning;
  // both rows still get the engine's pid back.
  const Row rows[] = {{"", "[adapter] detach 日志看门狗启动失败，上限失效"},
                      {failing_sh.path(), "[adapter] detach 日志看门狗退出异常"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.warning);
    LogCapture logs;
    EXPECT_EQ(start_detach_log_watchdog(*engine, detach_spec(dir), EngineTools{.sh = row.sh}), pid);
    EXPECT_EQ(logs.find(row.warning).size(), 1u);
  }
  // The failing script ran once, only in its own row.
  EXPECT_EQ(failing_sh.runs().size(), 1u);
}

TEST(FindBindFailureLine, ReturnsTheNewestMatchUnchanged) {
  struct Row {
    std::vector<std::string> lines;
    std::optional<std::string> found;
  };
  // The newest matching line wins and is returned unchanged; matching ignores case, and the last
  // row shows a non-English phrase is matched too.
  const Row rows[] = {
      {{"start", "listen tcp :7890: bind: Address already in use", "later line"},
       "listen tcp :7890: bind: Address already in use"},
      {{"ADDRESS ALREADY IN USE first", "bind: address already in use second"},
       "bind: address already in use second"},
      {{"监听失败: 地址已在使用"}, "监听失败: 地址已在使用"},
      {{"all good", "started"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lines.empty() ? "<none>" : row.lines.front());
    EXPECT_EQ(find_bind_failure_line(row.lines), row.found);
  }
}

TEST(PortsNamedInLine, FindsTheEnginesPortsTheLineNames) {
  // The 0 entry names no port, so ":0:" in a line matches nothing.
  const std::uint16_t ports[] = {7890, 0, 9090};
  struct Row {
    std::string_view line;
    std::vector<std::uint16_t> named;
  };
  // A port counts only as a whole number after ':', so 78901 and 789 do not match 7890. Results
  // follow the order of the ports array, not the line, as the third row shows.
  const Row rows[] = {
      {"listen tcp 127.0.0.1:7890: bind: address already in use", {7890}},
      {"listen tcp [::]:9090: bind: address already in use", {9090}},
      {"ports :9090 and :7890 taken", {7890, 9090}},
      {"listen tcp :78901: bind: address already in use", {}},
      {"listen tcp :789: bind: address already in use", {}},
      {"listen tcp :0: bind", {}},
      {"mixed port :7890", {7890}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(ports_named_in_line(row.line, ports), row.named);
  }
}

}  // namespace
}  // namespace quelt::engine
