/*
 * Tests EncryptedFileWriter, which appends lines to a dated log file. A new file gets a magic
 * prefix, then an enciphered startup header block and the lines; the writer also rotates the file
 * at kLogRotateSize and sweeps old files when it opens a file. The fixture drives writers through
 * shared state: today_ acts as the clock, extras_ holds the startup entries, and notes_ collects
 * diagnostic text. Tests read a file back by dropping the 8-byte magic, deciphering the rest and
 * checking the header block. run_children forks processes that open writers and then write at the
 * same moment, to check appends from several processes and that a full file is rotated only once.
 */
#include "log/encrypted_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log_test_support.h"
#include "support/temp_dir.h"

namespace quelt {
namespace {

namespace stdfs = std::filesystem;
using testing::decipher_log_body;
using testing::split_lines;
using testing::TempDir;

// This is the header line count when the extras hold the single App entry; body_lines strips this
// many lines.
constexpr std::size_t kHeaderLines = 10;  // with the one entry "App"

std::string read_bytes(const stdfs::path& path, std::uint64_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates `path` holding `head` and grown (sparsely) to `size` bytes.
void make_sparse(const stdfs::path& path, std::string_view head, std::uint64_t size) {
  // The temporary ofstream closes at the end of the statement, before resize_file extends the file
  // with a hole.
  std::ofstream(path, std::ios::binary) << head;
  stdfs::resize_file(path, size);
}

// Runs `body` in `count` forked children that start together once all have
// run `prepare`; true when every child exited with 0.
bool run_children(int count, const std::function<bool()>& prepare,
                  const std::function<bool(int)>& body) {
  // The ready pipe carries one byte from each prepared child to the parent. The go pipe carries
  // one byte per child back, as the start signal.
  int ready[2];
  int go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return false;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      // Exit codes 2 and 3 separate a failed prepare or a broken pipe from a body failure, which
      // exits with 1.
      if (!prepare()) ::_exit(2);
      char c = 'r';
      // Each child reads a single go byte, so the count bytes written by the parent release every
      // child.
      if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
      ::_exit(body(i) ? 0 : 1);
    }
    children.push_back(pid);
  }
  // With the parent's copies closed, a child that dies early ends the waits.
  ::close(ready[1]);
  ::close(go[0]);
  char c;
  for (int i = 0; i < count; ++i) {
    // A short read means end of file, and the loop stops instead of blocking forever.
    if (::read(ready[0], &c, 1) != 1) break;
  }
  const std::string start(static_cast<std::size_t>(count), 'g');
  (void)!::write(go[1], start.data(), start.size());
  ::close(ready[0]);
  ::close(go[1]);
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal or exiting with a nonzero code makes the whole run false. Every
    // child is still reaped.
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

class EncryptedFileWriterTest : public ::testing::Test {
 protected:
  // Every writer starts with one startup entry, which gives the kHeaderLines header lines.
  EncryptedFileWriterTest() { set_extras(StartupExtras{{"App", "Quelt v1"}}); }

  void set_extras(std::optional<StartupExtras> extras) {
    *extras_.lock_plain() = std::move(extras);
  }

  // Writers share the fixture's clock, extras and notes. current_prefix returns linux-cli, the
  // same as prefix, so no rename note appears.
  EncryptedFileWriter make_writer(bool plaintext = false) {
    return EncryptedFileWriter(
        {.log_dir = log_dir(),
         .prefix = "linux-cli",
         .plaintext = plaintext,
         .today = [this] { return today_; },
         .current_prefix = [] { return std::string("linux-cli"); },
         .extras = &extras_,
         .diagnostics = [this](std::string_view t) { notes_.emplace_back(t); }});
  }

  stdfs::path log_dir() const { return dir_ / "logs"; }
  stdfs::path current() const { return log_dir() / ("linux-cli-" + today_ + ".log"); }
  stdfs::path rotated() const { return log_dir() / ("linux-cli-" + today_ + ".log.1"); }

  // The deciphered text of an enciphered file.
  std::string deciphered(const stdfs::path& path) const {
    const std::string bytes = read_bytes(path);
    EXPECT_TRUE(bytes.starts_with(log_header_magic())) << path;
    // The first 8 bytes are the magic; a file shorter than that gives empty text.
    return bytes.size() < 8 ? std::string() : decipher_log_body(std::string_view(bytes).substr(8));
  }

  // The lines after the header block, which is checked on the way.
  std::vector<std::string> body_lines(const std::string& text) const {
    std::vector<std::string> lines = split_lines(text);
    EXPECT_GE(lines.size(), kHeaderLines);
    if (lines.size() < kHeaderLines) return lines;
    EXPECT_TRUE(lines[0].ends_with(" ========== Quelt Log Init ==========")) << lines[0];
    // The first 23 characters of each header line are skipped, and only the text after them is
    // compared.
    EXPECT_EQ(lines[1].substr(23), " [Startup] App:        Quelt v1");
    EXPECT_EQ(lines[kHeaderLines - 1].substr(23), " " + std::string(36, '='));
    return {lines.begin() + kHeaderLines, lines.end()};
  }

  TempDir dir_;
  std::string today_ = "20240510";
  Cell<std::optional<StartupExtras>> extras_;
  std::vector<std::string> notes_;
};

TEST_F(EncryptedFileWriterTest, NewFileHoldsMagicThenEncipheredHeaderAndLine) {
  EncryptedFileWriter writer = make_writer();
  // write returns the byte count of the line alone, 11, without the header or the magic.
  ASSERT_EQ(writer.write("first line\n"), 11u);

  EXPECT_EQ(body_lines(deciphered(current())), std::vector<std::string>{"first line"});
  // The file is 0600 and the directory is 0700.
  EXPECT_EQ(stdfs::status(current()).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(stdfs::status(log_dir()).permissions(), stdfs::perms::owner_all);
  // The text never stands in the file in clear.
  EXPECT_EQ(read_bytes(current()).find("first line"), std::string::npos);
}

TEST_F(EncryptedFileWriterTest, WritersOfOneFileContinueOneKeystream) {
  EncryptedFileWriter a = make_writer();
  EncryptedFileWriter b = make_writer();  // its own open file, as another process has
  ASSERT_TRUE(a.write("a1\n"));
  ASSERT_TRUE(b.write("b1\n"));
  ASSERT_TRUE(a.write("a2\n"));
  // b's line lands between a's two lines, so each write continues the keystream from the file's
  // real end.
  EXPECT_EQ(body_lines(deciphered(current())), (std::vector<std::string>{"a1", "b1", "a2"}));
}

TEST_F(EncryptedFileWriterTest, TwoProcessesAppendingAtOnceLeaveLinesThatAllDecipher) {
  constexpr int kLines = 200;
  ASSERT_TRUE(run_children(
      2, [] { return true; },
      [this](int child) {
        EncryptedFileWriter writer = make_writer();
        for (int i = 0; i < kLines; ++i) {
          if (!writer.write("child=" + std::to_string(child) + " n=" + std::to_string(i) + " " +
                            std::string(150, 'x') + "\n")) {
            return false;
          }
        }
        return true;
      }));

  std::vector<std::string> lines = body_lines(deciphered(current()));
  ASSERT_EQ(lines.size(), 2u * kLines);
  // next holds each child's expected sequence number: every child's lines must appear whole and in
  // order.
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.starts_with("child=")) << line;
    // line[6] is the digit after "child=".
    const int child = line[6] - '0';
    ASSERT_TRUE(child == 0 || child == 1);
    EXPECT_EQ(line, "child=" + std::to_string(child) + " n=" + std::to_string(next[child]++) + " " +
                        std::string(150, 'x'));
  }
}

TEST_F(EncryptedFileWriterTest, RotatesAtFortyEightMebibytes) {
  struct Row {
    std::uint64_t size;
    bool rotates;
  };
  // At one byte under kLogRotateSize the line is appended; at exactly that size the file rotates.
  for (const Row row : {Row{kLogRotateSize - 1, false}, Row{kLogRotateSize, true}}) {
    SCOPED_TRACE(row.size);
    stdfs::create_directories(log_dir());
    // Sparse files reach the size without writing 48 MiB of data.
    make_sparse(current(), log_header_magic(), row.size);
    make_sparse(rotated(), "older copy", 10);

    EncryptedFileWriter writer = make_writer();
    ASSERT_TRUE(writer.write("next\n"));

    if (row.rotates) {
      // When rotating, the old .1 file is replaced by the full file.
      EXPECT_EQ(stdfs::file_size(rotated()), kLogRotateSize);
      EXPECT_EQ(body_lines(deciphered(current())), std::vector<std::string>{"next"});
    } else {
      EXPECT_EQ(stdfs::file_size(rotated()), 10u);
      // The 5 bytes of "next\n" are appended after the existing size.
      EXPECT_EQ(stdfs::file_size(current()), row.size + 5);
      const std::string tail = read_bytes(current(), row.size);
      // The keystream offset is the position in the body: the file size minus the 8-byte magic.
      EXPECT_EQ(decipher_log_body(tail, row.size - 8), "next\n");
    }
    // Clears the directory so the next row starts from scratch.
    stdfs::remove_all(log_dir());
  }
}

TEST_F(EncryptedFileWriterTest, ProcessesFindingTheFileFullRotateItOnce) {
  stdfs::create_directories(log_dir());
  make_sparse(current(), log_header_magic(), kLogRotateSize);
  struct stat before {};
  ASSERT_EQ(::stat(current().c_str(), &before), 0);

  std::unique_ptr<EncryptedFileWriter> writer;
  ASSERT_TRUE(run_children(
      2,
      [&] {
        // Both hold the full file open before either writes.
        writer = std::make_unique<EncryptedFileWriter>(make_writer());
        // Each child opens the full file before the barrier, so both see it as full.
        return writer->reopen_if_new_day().has_value();
      },
      [&](int child) {
        return writer->write("child " + std::to_string(child) + "\n").has_value();
      }));

  struct stat moved {};
  ASSERT_EQ(::stat(rotated().c_str(), &moved), 0);
  // The rotated file is the original inode, so the rename happened only once. A second rotation
  // would have moved the first child's new file.
  EXPECT_EQ(moved.st_ino, before.st_ino);
  EXPECT_EQ(static_cast<std::uint64_t>(moved.st_size), kLogRotateSize);
  std::vector<std::string> lines = body_lines(deciphered(current()));
  std::sort(lines.begin(), lines.end());
  // Sorted because the order between the two children is not fixed.
  EXPECT_EQ(lines, (std::vector<std::string>{"child 0", "child 1"}));
}

TEST_F(EncryptedFileWriterTest, PlaintextModeDecidesOnlyForNewFiles) {
  {
    EncryptedFileWriter plain = make_writer(/*plaintext=*/true);
    ASSERT_TRUE(plain.write("p1\n"));
  }
  {
    EncryptedFileWriter ciphering = make_writer(/*plaintext=*/false);
    ASSERT_TRUE(ciphering.write("p2\n"));
  }
  const std::string text = read_bytes(current());
  // A file created plain stays plain for a later ciphering writer. The next day's file, created
  // enciphered, stays enciphered for a plain writer.
  EXPECT_FALSE(text.starts_with(log_header_magic()));
  EXPECT_EQ(body_lines(text), (std::vector<std::string>{"p1", "p2"}));

  today_ = "20240511";
  {
    EncryptedFileWriter ciphering = make_writer(/*plaintext=*/false);
    ASSERT_TRUE(ciphering.write("e1\n"));
  }
  {
    EncryptedFileWriter plain = make_writer(/*plaintext=*/true);
    ASSERT_TRUE(plain.write("e2\n"));
  }
  EXPECT_EQ(body_lines(deciphered(current())), (std::vector<std::string>{"e1", "e2"}));
}

TEST_F(EncryptedFileWriterTest, AFileShorterThanTheMagicStaysPlain) {
  stdfs::create_directories(log_dir());
  // These 4 bytes are shorter than the magic, so the file counts as plain and no header block is
  // added to it.
  std::ofstream(current(), std::ios::binary) << "abc\n";
  EncryptedFileWriter writer = make_writer();
  ASSERT_TRUE(writer.write("more\n"));
  ASSERT_TRUE(writer.write("again\n"));
  EXPECT_EQ(read_bytes(current()), "abc\nmore\nagain\n");
}

TEST_F(EncryptedFileWriterTest, WithoutStartupEntriesNoHeaderIsWritten) {
  set_extras(std::nullopt);
  EncryptedFileWriter writer = make_writer();
  ASSERT_TRUE(writer.write("only\n"));
  // With no extras, the deciphered body holds only the line.
  EXPECT_EQ(deciphered(current()), "only\n");
}

TEST_F(EncryptedFileWriterTest, AFileDeletedWhileOpenIsStartedAgain) {
  EncryptedFileWriter writer = make_writer();
  ASSERT_TRUE(writer.write("before\n"));
  // The path is removed under the open writer. The next write creates a new file, header included.
  stdfs::remove(current());
  ASSERT_TRUE(writer.write("after\n"));
  EXPECT_EQ(body_lines(deciphered(current())), std::vector<std::string>{"after"});
}

TEST_F(EncryptedFileWriterTest, ASymlinkInTheFilesPlaceReceivesNothing) {
  stdfs::create_directories(log_dir());
  const stdfs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious";
  stdfs::create_symlink(victim, current());
  EncryptedFileWriter writer = make_writer(/*plaintext=*/true);
  auto written = writer.write("password=hunter2\n");
  ASSERT_FALSE(written);
  // The open refuses to follow the link, so the target keeps its content and the link remains in
  // place.
  EXPECT_EQ(written.error().message(),
            "open " + current().string() + ": Too many levels of symbolic links");
  EXPECT_EQ(read_bytes(victim), "precious");
  EXPECT_TRUE(stdfs::is_symlink(current()));
}

TEST_F(EncryptedFileWriterTest, ANewDayOpensItsFileAndSweepsTheDirectory) {
  stdfs::create_directories(log_dir());
  // A file from two days before today is removed by the sweep when the first file is opened.
  std::ofstream(log_dir() / "linux-cli-20240508.log") << "old";
  EncryptedFileWriter writer = make_writer();
  ASSERT_TRUE(writer.write("day one\n"));
  EXPECT_FALSE(stdfs::exists(log_dir() / "linux-cli-20240508.log"));

  const stdfs::path day_one = current();
  // After the date changes, the next write opens the new date's file and sweeps again, which
  // removes day one's file.
  today_ = "20240511";
  ASSERT_TRUE(writer.write("day two\n"));
  EXPECT_EQ(body_lines(deciphered(current())), std::vector<std::string>{"day two"});
  EXPECT_FALSE(stdfs::exists(day_one));
  const std::string sweep =
      "[log] cleanup_old_logs 删除保留期外的日志 dir=" + log_dir().string() + " 数量=1\n";
  // One sweep note per open, each reporting a count of 1.
  EXPECT_EQ(notes_, (std::vector<std::string>{sweep, sweep}));
}

TEST_F(EncryptedFileWriterTest, TheStoredPrefixChangesAtTheNextOpen) {
  // The configured prefix differs from current_prefix. The opened file uses the current prefix,
  // and a note records the old and new values.
  EncryptedFileWriter writer(EncryptedFileWriterOptions{
      .log_dir = log_dir(),
      .prefix = "app",
      .today = [this] { return today_; },
      .current_prefix = [] { return std::string("linux-cli"); },
      .extras = &extras_,
      .diagnostics = [this](std::string_view t) { notes_.emplace_back(t); }});
  ASSERT_TRUE(writer.write("x\n"));
  EXPECT_TRUE(stdfs::exists(current()));
  EXPECT_EQ(notes_,
            std::vector<std::string>{
                "[log] 跨日轮转：日志文件名前缀刷新 old=app new=linux-cli date=20240510\n"});
}

// Lines that keep failing are noted once, until one is written again: the
// user reads why the log is lost, not a note per line.
TEST_F(EncryptedFileWriterTest, TheGuardNotesAPoisonedLockOnceAndFailedLinesOncePerOutage) {
  const stdfs::path blocker = dir_ / "blocker";
  const auto block = [&] { std::ofstream(blocker) << "a file where the directory should be"; };
  block();
  // The writer sits in a shared Cell, and each EncryptedWriterGuard takes it for one write.
  auto writer = std::make_shared<Cell<EncryptedFileWriter>>(
      EncryptedFileWriter({.log_dir = blocker / "logs",
                           .prefix = "linux-cli",
                           .today = [this] { return today_; },
                           .current_prefix = [] { return std::string("linux-cli"); },
                           .extras = &extras_,
                           .diagnostics = [this](std::string_view t) { notes_.emplace_back(t); }}));
  // An exception thrown while the lock is held leaves it poisoned. The first guard write notes
  // this once, as notes_ shows below.
  try {
    auto held = writer->lock_plain();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  const auto log_line = [&] {
    EncryptedWriterGuard guard(writer);
    guard.write("hello\n");
  };
  // Two writes during the same outage produce a single failure note.
  log_line();
  log_line();
  const std::string poisoned = "[log] 日志写入器锁中毒（持锁线程曾 panic），已恢复继续写\n";
  const auto failed = [&](std::string_view date) {
    // size=6b is the length of "hello\n".
    return "[log] EncryptedWriterGuard 加密写入失败 size=6b: open " +
           (blocker / "logs" / ("linux-cli-" + std::string(date) + ".log")).string() +
           ": Not a directory\n";
  };
  EXPECT_EQ(notes_, (std::vector<std::string>{poisoned, failed("20240510")}));

  // With the blocker gone, the next write succeeds and the outage ends.
  stdfs::remove(blocker);
  log_line();
  EXPECT_EQ(body_lines(deciphered(blocker / "logs" / "linux-cli-20240510.log")),
            std::vector<std::string>{"hello"});
  stdfs::remove_all(blocker);
  block();
  // A new outage on a new date adds exactly one new failure note; the poisoned-lock note is not
  // repeated.
  today_ = "20240511";
  log_line();
  log_line();
  EXPECT_EQ(notes_, (std::vector<std::string>{poisoned, failed("20240510"), failed("20240511")}));
}

}  // namespace
}  // namespace quelt
