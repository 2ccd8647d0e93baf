/*
 * Checks how the TUN helper's output reaches the engine. tun_log_lines turns a read log into lines
 * prefixed "[TUN] ", and a failed read gives no lines. append_output_lines adds lines to the
 * shared output buffer, which keeps at most kMaxOutputLines but counts every line added.
 * read_root_pid_file parses a trimmed unsigned 32-bit PID and reports failures behind fixed
 * prefixes.
 */
#include "engine/tun_helper_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

TEST(TunLogLines, PrefixesEachLineOfAReadLog) {
  struct Row {
    std::string text;
    std::vector<std::string> lines;
  };
  // A CRLF ending is stripped and a final line without a line feed is still a line. An empty log
  // gives no lines. The stray byte 0xD6 becomes U+FFFD while the rest of its line is kept.
  const Row rows[] = {
      {"a\nb\n", {"[TUN] a", "[TUN] b"}},
      {"a\r\nlast", {"[TUN] a", "[TUN] last"}},
      {"", {}},
      {"\xd6 local text\nbind: address already in use\n",
       {"[TUN] \uFFFD local text", "[TUN] bind: address already in use"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(tun_log_lines(fs::Result<std::string>(row.text)), row.lines);
  }
}

TEST(TunLogLines, UnreadableLogGivesNoLines) {
  const fs::Result<std::string> failed =
      std::unexpected(fs::Error{.kind = fs::Error::Kind::NotFound, .call = "open"});
  EXPECT_TRUE(tun_log_lines(failed).empty());
}

TEST(AppendOutputLines, KeepsTheNewestLinesAndCountsAll) {
  EngineShared shared;
  shared.output.append("old");
  // "old" plus kMaxOutputLines new lines is one over the cap, so only "old" is dropped. The front
  // is then the first "[TUN] x", yet the count reaches kMaxOutputLines + 1.
  std::vector<std::string> lines(kMaxOutputLines, "[TUN] x");
  lines.back() = "[TUN] last";
  append_output_lines(shared, lines);
  EXPECT_EQ(shared.output.output_lines.size(), kMaxOutputLines);
  EXPECT_EQ(shared.output.output_lines.front(), "[TUN] x");
  EXPECT_EQ(shared.output.output_lines.back(), "[TUN] last");
  EXPECT_EQ(shared.output.output_line_count, kMaxOutputLines + 1);
}

TEST(ReadRootPidFile, ParsesATrimmedUnsignedNumber) {
  struct Row {
    std::string text;
    std::expected<std::uint32_t, std::string> pid;
  };
  // Surrounding whitespace and a leading '+' are accepted, and 4294967295 is the largest uint32
  // value. One more overflows, while '-', a bare '+' or an inner space fail as invalid digits.
  const Row rows[] = {
      {" 4242\n", 4242},
      {"+17", 17},
      {"0\n", 0},
      {"4294967295", 4294967295u},
      {"", std::unexpected("PID 解析失败: cannot parse integer from empty string")},
      {"-1\n", std::unexpected("PID 解析失败: invalid digit found in string")},
      {"+", std::unexpected("PID 解析失败: invalid digit found in string")},
      {"12 34", std::unexpected("PID 解析失败: invalid digit found in string")},
      {"4294967296", std::unexpected("PID 解析失败: number too large to fit in target type")},
  };
  testing::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    testing::write_text_file(dir / "mihomo.pid", row.text);
    EXPECT_EQ(read_root_pid_file(dir / "mihomo.pid"), row.pid);
  }
}

TEST(ReadRootPidFile, MissingOrSymlinkedFileIsUnreadable) {
  testing::TempDir dir;
  testing::write_text_file(dir / "elsewhere", "4242\n");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "linked.pid");
  // The symlink is refused even though its target holds a valid PID, and it gets the same
  // read-failure prefix as a missing file.
  for (const auto& path : {dir / "missing.pid", dir / "linked.pid"}) {
    SCOPED_TRACE(path.string());
    auto pid = read_root_pid_file(path);
    ASSERT_FALSE(pid.has_value());
    EXPECT_TRUE(pid.error().starts_with("无法读取 PID 文件: ")) << pid.error();
  }
}

}  // namespace
}  // namespace quelt::engine
