#include "engine/ownership/launch_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/engine_stand_in.h"
#include "support/foreign_account.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

TEST(LaunchRecord, ReadsPidAndStartTicks) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t pid;
    std::uint64_t start_ticks;
  } const cases[] = {
      {"4242 987654\n", true, 4242, 987654},
      {"2 0\n", true, 2, 0},
      // Only the writer's form: every reader must judge a record alike.
      {"2 0", false, 0, 0},
      {"04242 987654\n", false, 0, 0},
      {"4242 0987654\n", false, 0, 0},
      {"2147483647 18446744073709551615\n", true, 2147483647, 18446744073709551615ULL},
      {"1 5\n", false, 0, 0},  // init is never our engine
      {"0 5\n", false, 0, 0},
      {"2147483648 5\n", false, 0, 0},  // beyond any PID
      {"12 18446744073709551616\n", false, 0, 0},
      {"", false, 0, 0},
      {"4242\n", false, 0, 0},
      {"4242 \n", false, 0, 0},
      {" 4242 5\n", false, 0, 0},
      {"4242  5\n", false, 0, 0},
      {"-4242 5\n", false, 0, 0},
      {"4242 5\n\n", false, 0, 0},
      {"4242 5 7\n", false, 0, 0},
      {"4242 5x\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LaunchRecord record;
    ASSERT_EQ(parse_launch_record(c.text.data(), c.text.size(), RecordForm::Root, &record), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(record.pid, c.pid);
    EXPECT_EQ(record.start_ticks, c.start_ticks);
  }
}

TEST(LaunchRecord, ReadsTheProcessAndPortsOfAnEngineRecord) {
  struct Case {
    std::string text;
    bool ok;
  } const cases[] = {
      {"4242 987654 2080 9091\n", true},   {"4242 987654 2080 9091", false},
      {"4242 987654 02080 9091\n", false}, {"4242 987654\n", false},  // a root record
      {"4242 987654 2080\n", false},       {"4242 987654 0 9091\n", false},
      {"4242 987654 2080 65536\n", false}, {"4242 987654 2080 9091 1\n", false},
      {"4242 987654 2080  9091\n", false}, {"1 987654 2080 9091\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LaunchRecord record;
    ASSERT_EQ(parse_launch_record(c.text.data(), c.text.size(), RecordForm::Engine, &record), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(record.pid, 4242);
    EXPECT_EQ(record.start_ticks, 987654u);
    EXPECT_EQ(record.mixed_port, 2080);
    EXPECT_EQ(record.api_port, 9091);
  }
}

TEST(LaunchRecord, ReadsTheStartTimeOfAStatLine) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 20 21 22\n";
  struct Case {
    std::string line;
    bool ok;
  } const cases[] = {
      {"42 (mihomo)" + tail, true},
      // The name is the process's own choice: blanks and ")" included.
      {"42 (a) S 1 2 (x)" + tail, true},
      {"42 (a b)" + tail, true},
      {"42 ()" + tail, true},
      {"42 (mihomo) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n", false},  // cut short
      {"42 (mihomo) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 7x7 20\n", false},
      {"42 (mihomo)  S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 20\n", false},
      {"42 mihomo S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 777 20\n", false},  // no ")"
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::uint64_t start_ticks = 0;
    ASSERT_EQ(parse_stat_start_ticks(c.line.data(), c.line.size(), &start_ticks), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(start_ticks, 777u);
  }
}

TEST(LaunchRecord, ALaunchIsToldByTheEngineFolderItsCommandLineNames) {
  using namespace std::string_literals;
  const char* dir = "/home/u/.quelt-cli/mihomo";
  struct Case {
    const char* what;
    std::string command_line;  // as /proc/PID/cmdline holds it
    bool names;
  } const cases[] = {
      {"as every launch passes it", "/opt/mihomo\0-f\0-\0-d\0/home/u/.quelt-cli/mihomo\0"s, true},
      {"another form of the same path", "m\0-d\0//home/u//.quelt-cli/mihomo/\0"s, true},
      {"another folder", "/opt/mihomo\0-f\0-\0-d\0/home/u/.quelt-cli/mihomo2\0"s, false},
      {"a folder above it", "/opt/mihomo\0-d\0/home/u/.quelt-cli\0"s, false},
      {"the folder without -d", "/opt/mihomo\0-f\0/home/u/.quelt-cli/mihomo\0"s, false},
      {"-d and the folder in one argument", "sh\0-c\0x -d /home/u/.quelt-cli/mihomo\0"s, false},
      {"-d as the program", "-d\0/home/u/.quelt-cli/mihomo\0"s, false},
      {"-d last", "/opt/mihomo\0-d\0"s, false},
      {"arguments not laid out by the kernel", "/opt/mihomo -d /home/u/.quelt-cli/mihomo"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(command_line_names_engine_dir(c.command_line.data(), c.command_line.size(), dir),
              c.names);
  }
  const std::string launched = "m\0-d\0/\0"s;
  EXPECT_FALSE(command_line_names_engine_dir(launched.data(), launched.size(), ""));
  EXPECT_FALSE(command_line_names_engine_dir(launched.data(), launched.size(), nullptr));
}

// The "-d" values a test's command line judgement looked up, the engine
// folder's own look-ups left out.
std::vector<std::string> looked_up;
std::string looked_up_folder;

int recording_look_up(const char* path, struct stat* status) {
  if (path != looked_up_folder) looked_up.emplace_back(path);
  return ::stat(path, status);
}

// One folder by any spelling: a "-d" argument that reaches the engine
// folder by another absolute path ending in its name names it; one that
// reaches another folder of the same name does not, nor does a relative
// one. Only such a path outside /proc is looked up, and of a command line
// only its last one, when no argument reads as the folder.
TEST(LaunchRecord, TheEngineFolderIsNamedByAnyAbsolutePathToIt) {
  using namespace std::string_literals;
  testing::TempDir dir;
  const std::filesystem::path engine_dir = dir / "real" / ".quelt-cli" / "mihomo";
  std::filesystem::create_directories(engine_dir);
  std::filesystem::create_directories(dir / "other" / ".quelt-cli" / "mihomo");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory_symlink(engine_dir, dir / "alias");
  const std::string linked = dir / "link" / ".quelt-cli" / "mihomo";
  const std::string other = dir / "other" / ".quelt-cli" / "mihomo";
  const std::string through_dots = dir / "other" / ".." / "real" / ".quelt-cli" / "mihomo";
  const std::string through_proc = "/proc/self/root" + engine_dir.string();
  struct Case {
    const char* what;
    std::vector<std::string> named;  // the "-d" values, in order
    bool names;
    std::vector<std::string> looked_up;
  } const cases[] = {
      {"as written", {engine_dir}, true, {}},
      {"through a symlinked home", {linked}, true, {linked}},
      {"through \"..\"", {through_dots}, true, {through_dots}},
      {"with a trailing \"/\"", {linked + "/"}, true, {linked + "/"}},
      {"another folder of the same name", {other}, false, {other}},
      {"a folder that does not exist", {dir / "link" / ".quelt-cli" / "gone"}, false, {}},
      {"the folder by a symlink of another name", {dir / "alias"}, false, {}},
      {"the folder through /proc", {through_proc}, false, {}},
      {"the folder through //proc", {"//proc//self/root" + engine_dir.string()}, false, {}},
      {"/proc itself", {"/proc"}, false, {}},
      {"a path that only begins like /proc", {"/procs/mihomo"}, false, {"/procs/mihomo"}},
      {"relative to this process's working directory",
       {std::filesystem::relative(engine_dir)},
       false,
       {}},
      {"repeated: the last looked up once", {other, other, other, other, linked}, true, {linked}},
      {"repeated: another folder looked up once",
       std::vector<std::string>(200, other),
       false,
       {other}},
      {"repeated: one as written spares the look-up", {other, linked, engine_dir, other}, true, {}},
  };
  looked_up_folder = engine_dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string command_line = "/opt/mihomo\0-f\0-\0"s;
    for (const std::string& named : c.named) command_line += "-d\0"s + named + '\0';
    looked_up.clear();
    EXPECT_EQ(command_line_names_engine_dir(command_line.data(), command_line.size(),
                                            engine_dir.c_str(), recording_look_up),
              c.names);
    EXPECT_EQ(looked_up, c.looked_up);
  }
}

// The one judgement, walked through with a stand-in engine launched for the
// data directory's engine folder (and started from a file of its own).
TEST(LaunchRecord, CountsOnlyAnOwnedRecordOfALiveLaunchForTheEngineFolder) {
  testing::TempDir dir;
  const std::filesystem::path engine_dir = dir / "mihomo";
  std::filesystem::create_directories(engine_dir);
  const std::filesystem::path record = engine_dir / "engine.launch";
  const std::filesystem::path engine_file = dir / "engine";
  std::filesystem::copy_file("/bin/sh", engine_file);
  testing::EngineStandIn engine(engine_dir, {.shell = engine_file});
  ASSERT_TRUE(engine.started());
  testing::EngineStandIn elsewhere(dir / "other" / "mihomo", {.shell = engine_file});
  ASSERT_TRUE(elsewhere.started());

  const auto line = [](pid_t pid) {
    std::uint64_t ticks = 0;
    EXPECT_TRUE(process_start_ticks(pid, &ticks));
    return std::to_string(pid) + " " + std::to_string(ticks) + " 2080 9091\n";
  };
  const std::string ours = line(engine.pid());
  const uid_t me = ::geteuid();
  const RecordOwners mine{.account = me, .self = me};
  struct Case {
    const char* what;
    std::string text;  // empty: no file
    RecordOwners owners;
    RecordVerdict verdict;
  } const cases[] = {
      {"ours", ours, mine, RecordVerdict::Ours},
      {"missing", "", mine, RecordVerdict::Missing},
      {"malformed", std::to_string(engine.pid()) + ",1 2080 9091\n", mine, RecordVerdict::Stale},
      {"wrong start time", std::to_string(engine.pid()) + " 1 2080 9091\n", mine,
       RecordVerdict::Stale},
      {"dead pid", "2147483647 1 2080 9091\n", mine, RecordVerdict::Stale},
      {"another account's file", ours, {.account = me + 1, .self = me + 1}, RecordVerdict::Stale},
      // The account's own process with its right start time, but no launch.
      {"a process that names no engine folder", line(::getpid()), mine, RecordVerdict::Stale},
      {"the engine of another folder", line(elsewhere.pid()), mine, RecordVerdict::Stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(record);
    if (!c.text.empty()) testing::write_text_file(record, c.text);
    LaunchRecord read;
    EXPECT_EQ(judge_launch_record(record.c_str(), RecordForm::Engine, c.owners, engine_dir.c_str(),
                                  &read),
              c.verdict);
  }

  // What is at the engine path now decides nothing: a new file moved over
  // the old one, then none at all.
  testing::write_text_file(record, ours);
  testing::write_text_file(dir / "new-engine", "#!/bin/sh\n");
  std::filesystem::rename(dir / "new-engine", engine_file);
  LaunchRecord read;
  EXPECT_EQ(
      judge_launch_record(record.c_str(), RecordForm::Engine, mine, engine_dir.c_str(), &read),
      RecordVerdict::Ours);
  std::filesystem::remove(engine_file);
  EXPECT_EQ(
      judge_launch_record(record.c_str(), RecordForm::Engine, mine, engine_dir.c_str(), &read),
      RecordVerdict::Ours);

  // A symlink is no record, whatever it points to.
  std::filesystem::remove(record);
  testing::write_text_file(dir / "elsewhere", ours);
  std::filesystem::create_symlink(dir / "elsewhere", record);
  EXPECT_EQ(
      judge_launch_record(record.c_str(), RecordForm::Engine, mine, engine_dir.c_str(), &read),
      RecordVerdict::Missing);
}

// A root record names a process of root's; an engine record one of the
// account that wrote it.
TEST(LaunchRecord, TheProcessMustRunAsTheAccountItWasStartedAs) {
  testing::TempDir dir;
  testing::EngineStandIn engine(dir.path());
  ASSERT_TRUE(engine.started());
  std::uint64_t ticks = 0;
  ASSERT_TRUE(process_start_ticks(engine.pid(), &ticks));
  const uid_t me = ::geteuid();
  const RecordOwners mine{.account = me, .self = me};
  LaunchRecord read;
  testing::write_text_file(dir / "mihomo-root.launch",
                           std::to_string(engine.pid()) + " " + std::to_string(ticks) + "\n");
  EXPECT_EQ(judge_launch_record((dir / "mihomo-root.launch").c_str(), RecordForm::Root, mine,
                                dir.path().c_str(), &read),
            ::getuid() == 0 ? RecordVerdict::Ours : RecordVerdict::Stale);
  const LaunchProcess as_launched{.pid = engine.pid(),
                                  .start_ticks = ticks,
                                  .owner = ::getuid(),
                                  .engine_dir = dir.path().c_str()};
  EXPECT_TRUE(launch_process_runs(as_launched));
  LaunchProcess other_account = as_launched;
  other_account.owner = ::getuid() + 1;
  EXPECT_FALSE(launch_process_runs(other_account));
}

// Seen from an account under a /proc that hides root's processes (or shows
// none at all), a record naming root's engine can be neither ours nor
// stale: its process runs but cannot be read. So can a record file closed
// to the account (root's, after a run under sudo), and the account's own
// engine where no /proc shows it. A PID no process holds is stale all the
// same, and so is the account's own engine record naming another account's
// process: signal 0 refused proves it is none of the account's.
TEST(LaunchRecord, ARecordThatCannotBeReadOrWhoseProcessCannotBeReadCannotBeTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's process seen from another account needs root";
  testing::TempDir dir;
  const std::filesystem::path engine_dir = dir / "mihomo";
  std::filesystem::create_directories(engine_dir);
  testing::open_to_other_accounts(dir.path());
  testing::open_to_other_accounts(engine_dir);
  testing::EngineStandIn roots_engine(engine_dir);
  ASSERT_TRUE(roots_engine.started());
  testing::ForeignProcess accounts_engine(testing::stand_in_arguments(engine_dir));
  ASSERT_TRUE(accounts_engine.available());
  const auto launch = [](pid_t pid, bool with_ports, std::uint64_t later = 0) {
    std::uint64_t ticks = 0;
    EXPECT_TRUE(process_start_ticks(pid, &ticks));
    return fmt::format("{} {}{}\n", pid, ticks + later, with_ports ? " 2080 9091" : "");
  };
  const RecordOwners account{.account = testing::kForeignUid, .self = testing::kForeignUid};
  constexpr RecordVerdict kOurs = RecordVerdict::Ours;
  constexpr RecordVerdict kStale = RecordVerdict::Stale;
  constexpr RecordVerdict kCannotTell = RecordVerdict::CannotTell;
  constexpr RecordVerdict kMissing = RecordVerdict::Missing;
  struct Case {
    const char* what;
    RecordForm form;
    std::string text;
    uid_t file_owner;       // root's file is 0600
    RecordVerdict seen;     // with every process readable (the scan sees root's)
    RecordVerdict hidden;   // under hidepid=2
    RecordVerdict no_proc;  // with no process table at all
  } const cases[] = {
      {"root's engine", RecordForm::Root, launch(roots_engine.pid(), false), testing::kForeignUid,
       kOurs, kCannotTell, kCannotTell},
      {"root's engine, another start", RecordForm::Root, launch(roots_engine.pid(), false, 1),
       testing::kForeignUid, kStale, kCannotTell, kCannotTell},
      {"a PID no process holds", RecordForm::Root, "2147483647 1\n", testing::kForeignUid, kStale,
       kStale, kStale},
      {"the account's engine", RecordForm::Engine, launch(accounts_engine.pid(), true),
       testing::kForeignUid, kOurs, kOurs, kCannotTell},
      {"the account's record naming another account's process", RecordForm::Engine,
       launch(roots_engine.pid(), true), testing::kForeignUid, kStale, kStale, kStale},
      {"root's root record closed to the account", RecordForm::Root,
       launch(roots_engine.pid(), false), 0, kMissing, kCannotTell, kCannotTell},
      {"root's engine record closed to the account", RecordForm::Engine,
       launch(roots_engine.pid(), true), 0, kMissing, kCannotTell, kCannotTell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path record =
        engine_dir / (c.form == RecordForm::Root ? "mihomo-root.launch" : "engine.launch");
    std::filesystem::remove(record);
    testing::write_text_file(record, c.text);
    ASSERT_EQ(::chown(record.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chmod(record.c_str(), 0600), 0);
    const auto judged_by_account = [&] {
      return testing::as_foreign_account([&] {
        LaunchRecord read;
        return static_cast<int>(
            judge_launch_record(record.c_str(), c.form, account, engine_dir.c_str(), &read));
      });
    };
    EXPECT_EQ(judged_by_account(), static_cast<int>(c.seen));
    for (const auto& [view, verdict] : {std::pair{testing::ProcView::OtherAccountsHidden, c.hidden},
                                        std::pair{testing::ProcView::Unlistable, c.no_proc}}) {
      const testing::ReplacedProc replaced(view);
      if (!replaced.failure().empty()) GTEST_SKIP() << replaced.failure();
      EXPECT_EQ(judged_by_account(), static_cast<int>(verdict))
          << (view == testing::ProcView::Unlistable ? "no process table" : "hidepid=2");
    }
    std::filesystem::remove(record);
  }
}

// An ended process (here a zombie not yet reaped) no longer runs on, even
// while its stat file still carries its start time.
TEST(LaunchRecord, AProcessRunsOnOnlyAsStartedAndUntilItEnds) {
  testing::TempDir dir;
  testing::EngineStandIn engine(dir.path());
  ASSERT_TRUE(engine.started());
  std::uint64_t ticks = 0;
  ASSERT_TRUE(process_start_ticks(engine.pid(), &ticks));
  EXPECT_TRUE(process_runs_on(engine.pid(), ticks));
  EXPECT_FALSE(process_runs_on(engine.pid(), ticks + 1));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  std::uint64_t child_ticks = 0;
  ASSERT_TRUE(process_start_ticks(child, &child_ticks));
  EXPECT_FALSE(process_runs_on(child, child_ticks));
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quelt::engine
