/*
 * Tests three readers. The launch-record parsers take a "pid start_ticks" line, and an engine
 * record adds two port fields. The stat parser takes the start time from a /proc stat line.
 * root_engine_runs counts a record only when the given uid is the account that wrote it, its pid
 * is alive and that pid's start time matches.
 */
#include "cli/engine/root_launch_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace quelt::cli {
namespace {

// The cases set the format strictly. There must be exactly two decimal fields joined by one space,
// with at most one trailing newline. The pid must lie in 2..2147483647 and the ticks must fit in a
// uint64. Leading blanks, signs, doubled spaces, extra fields and trailing characters all fail.
TEST(LaunchRecord, ReadsPidAndStartTicks) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t pid;
    std::uint64_t start_ticks;
  } const cases[] = {
      {"4242 987654\n", true, 4242, 987654},
      {"2 0", true, 2, 0},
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
    // ASSERT ends the loop at the first wrong verdict, so the fields are only read after a parse
    // meant to succeed.
    ASSERT_EQ(parse_launch_record(c.text.data(), c.text.size(), &record), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(record.pid, c.pid);
    EXPECT_EQ(record.start_ticks, c.start_ticks);
  }
}

// An engine record needs exactly two more fields, each in 1..65535. The two-field root form is
// refused here, and pid 1 is refused as before.
TEST(LaunchRecord, ReadsTheProcessOfAnEngineRecord) {
  struct Case {
    std::string text;
    bool ok;
  } const cases[] = {
      {"4242 987654 2080 9091\n", true},
      {"4242 987654 1 65535", true},
      {"4242 987654\n", false},  // a root record
      {"4242 987654 2080\n", false},
      {"4242 987654 0 9091\n", false},
      {"4242 987654 2080 65536\n", false},
      {"4242 987654 2080 9091 1\n", false},
      {"4242 987654 2080  9091\n", false},
      {"1 987654 2080 9091\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LaunchRecord record;
    ASSERT_EQ(parse_engine_launch_record(c.text.data(), c.text.size(), &record), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(record.pid, 4242);
    EXPECT_EQ(record.start_ticks, 987654u);
  }
}

// The cases show the parser counts fields from the last ")" on the line, because the process name
// inside the parentheses may itself hold blanks and ")".
TEST(LaunchRecord, ReadsTheStartTimeOfAStatLine) {
  // Puts 777 in field 22. The pid is field 1, the name field 2 and "S" field 3, so the numbers 1
  // to 18 fill fields 4 to 21.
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
  // rfind finds the last ")", and +2 skips ") ", so the stream starts at field 3. The loop then
  // reads fields 3 to 22 and leaves field 22 in `field`.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 22; ++number) fields >> field;
  return std::stoull(field);
}

// Uses this test process's own pid and start ticks, so the "valid" record describes a launch that
// is certainly alive.
TEST(LaunchRecord, CountsOnlyAnOwnedRecordOfALiveLaunch) {
  testing::TempDir dir;
  const std::filesystem::path record = dir / "mihomo-root.launch";
  const std::string pid = std::to_string(::getpid());
  const std::uint64_t ticks = own_start_ticks();
  struct Case {
    const char* what;
    std::string text;  // empty: no file
    bool runs;
  } const cases[] = {
      {"valid", pid + " " + std::to_string(ticks) + "\n", true},
      {"missing", "", false},
      {"malformed", pid + "," + std::to_string(ticks) + "\n", false},
      {"wrong start time", pid + " " + std::to_string(ticks + 1) + "\n", false},
      {"dead pid", "2147483647 " + std::to_string(ticks) + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file before every case, so the "missing" case does not see a file written by an
    // earlier case.
    std::filesystem::remove(record);
    if (!c.text.empty()) testing::write_text_file(record, c.text);
    EXPECT_EQ(root_engine_runs(record.c_str(), ::getuid()), c.runs);
  }
  // A record of the right content that another account wrote.
  testing::write_text_file(record, cases[0].text);
  // The content matches the live process, but the uid differs from the writing account, so the
  // record is not counted.
  EXPECT_FALSE(root_engine_runs(record.c_str(), ::getuid() + 1));
}

}  // namespace
}  // namespace quelt::cli
