/*
 * Covers splitting and tailing a log. split_log_lines splits on line feeds, strips one carriage
 * return before each, keeps inner ones and replaces invalid UTF-8 with U+FFFD. read_log_tail reads
 * at most max bytes from the end and drops the first, possibly cut, line unless the byte just
 * before the tail is a line feed. A missing or non-regular file fails with a matching error kind.
 */
#include "engine/tun_log_tail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quelt::engine {
namespace {

TEST(SplitLogLines, LineFeedsCarriageReturnsAndInvalidBytes) {
  struct Row {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"", {}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\nx\n", {"", "", "x"}},
      {"keep\rinner\n", {"keep\rinner"}},
      {"bad \xff byte\n", {"bad \xEF\xBF\xBD byte"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(split_log_lines(row.bytes), row.lines);
  }
}

TEST(ReadLogTail, TakesTheTailAndDropsTheCutLine) {
  struct Row {
    std::string content;
    std::size_t max;
    std::string tail;
  };
  // With max 6, the tail is exactly "three\n" and the byte before it is a line feed, so nothing is
  // dropped. With "abcdefgh" and max 4, "efgh" follows 'd', so the whole tail is one cut line and
  // the result is empty.
  const std::vector<Row> rows = {
      {"one\ntwo\n", 64, "one\ntwo\n"},
      {"one\ntwo\nthree\n", 7, "three\n"},        // "o\nthree\n" minus the cut "o"
      {"one\ntwo\nthree\n", 10, "two\nthree\n"},  // the byte before the tail is a line feed
      {"one\ntwo\nthree\n", 6, "three\n"},
      {"abcdefgh", 4, ""},  // one cut line only
  };
  testing::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.content + " / " + std::to_string(row.max));
    testing::write_text_file(dir / "tun.log", row.content);
    auto tail = read_log_tail(dir / "tun.log", row.max);
    ASSERT_TRUE(tail) << tail.error().message();
    EXPECT_EQ(*tail, row.tail);
  }
}

TEST(ReadLogTail, MissingFileAndNonRegularFilesFail) {
  testing::TempDir dir;
  // Uses the default maximum; only the error kind matters here.
  auto missing = read_log_tail(dir / "absent.log");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, fs::Error::Kind::NotFound);

  // A FIFO would block a plain open until a writer came.
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  auto fifo = read_log_tail(dir / "fifo.log");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, fs::Error::Kind::NotRegularFile);
}

}  // namespace
}  // namespace quelt::engine
