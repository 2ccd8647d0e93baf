#include "engine/ownership/launch_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

// Field 22 of this process's stat line, read independently of the code
// under test.
std::uint64_t own_start_ticks() {
  std::ifstream file("/proc/self/stat");
  const std::string line{std::istreambuf_iterator<char>(file), {}};
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return std::stoull(field);
}

TEST(LaunchRecord, CountsOnlyAnOwnedRecordOfALiveLaunch) {
  testing::TempDir dir;
  const std::filesystem::path record = dir / "engine.launch";
  const std::string pid = std::to_string(::getpid());
  const std::string ticks = std::to_string(own_start_ticks());
  const uid_t me = ::geteuid();
  const RecordOwners mine{.account = me, .self = me};
  char self_binary[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self_binary, sizeof self_binary - 1), 0);
  struct Case {
    const char* what;
    std::string text;  // empty: no file
    RecordOwners owners;
    const char* binary;
    RecordVerdict verdict;
  } const cases[] = {
      {"ours", pid + " " + ticks + " 2080 9091\n", mine, nullptr, RecordVerdict::Ours},
      {"ours, running the binary", pid + " " + ticks + " 2080 9091\n", mine, self_binary,
       RecordVerdict::Ours},
      {"missing", "", mine, nullptr, RecordVerdict::Missing},
      {"malformed", pid + "," + ticks + " 2080 9091\n", mine, nullptr, RecordVerdict::Stale},
      {"wrong start time", pid + " 1" + ticks + " 2080 9091\n", mine, nullptr,
       RecordVerdict::Stale},
      {"dead pid", "2147483647 " + ticks + " 2080 9091\n", mine, nullptr, RecordVerdict::Stale},
      {"another binary", pid + " " + ticks + " 2080 9091\n", mine, "/bin/sleep",
       RecordVerdict::Stale},
      {"another account's file",
       pid + " " + ticks + " 2080 9091\n",
       {.account = me + 1, .self = me + 1},
       nullptr,
       RecordVerdict::Stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(record);
    if (!c.text.empty()) testing::write_text_file(record, c.text);
    LaunchRecord read;
    EXPECT_EQ(judge_launch_record(record.c_str(), RecordForm::Engine, c.owners, c.binary, &read),
              c.verdict);
  }
  // A symlink is no record, whatever it points to.
  std::filesystem::remove(record);
  testing::write_text_file(dir / "elsewhere", cases[0].text);
  std::filesystem::create_symlink(dir / "elsewhere", record);
  LaunchRecord read;
  EXPECT_EQ(judge_launch_record(record.c_str(), RecordForm::Engine, mine, nullptr, &read),
            RecordVerdict::Missing);
}

// A root record names a process of root's; an engine record one of the
// account that wrote it.
TEST(LaunchRecord, TheProcessMustRunAsTheAccountItWasStartedAs) {
  testing::TempDir dir;
  const std::string pid = std::to_string(::getpid());
  const std::string ticks = std::to_string(own_start_ticks());
  const uid_t me = ::geteuid();
  const RecordOwners mine{.account = me, .self = me};
  LaunchRecord read;
  testing::write_text_file(dir / "mihomo-root.launch", pid + " " + ticks + "\n");
  EXPECT_EQ(judge_launch_record((dir / "mihomo-root.launch").c_str(), RecordForm::Root, mine,
                                nullptr, &read),
            ::getuid() == 0 ? RecordVerdict::Ours : RecordVerdict::Stale);
  EXPECT_TRUE(launch_process_runs(
      {.pid = ::getpid(), .start_ticks = std::stoull(ticks), .owner = ::getuid()}));
  EXPECT_FALSE(launch_process_runs(
      {.pid = ::getpid(), .start_ticks = std::stoull(ticks), .owner = ::getuid() + 1}));
}

}  // namespace
}  // namespace quelt::engine
