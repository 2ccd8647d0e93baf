/*
 * Tests the file-system layer: atomic whole-file saves with AtomicFile and write_file_atomic,
 * private directory creation, size-bounded reads, opens that refuse symlinks and special files,
 * file identity, flock locks, append-only files and path status. Helpers list a directory by name,
 * read permission bits with lstat, recover the writer's pid from a temporary file name, and mask
 * temporary names inside error messages so that expected messages can be written literally. Most
 * AtomicFile tests loop over kSchemes, so every check runs once with a temporary that has no name
 * and once with a named one. Several tests fork children to check locks, sweeping and saves that
 * are killed partway through.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace quelt::fs {
namespace {

using quelt::testing::read_text_file;
using quelt::testing::TempDir;
using quelt::testing::write_text_file;

// A failed listing fails the test but still returns an empty list, so callers carry on. Callers
// compare the result with vectors written in name order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  auto entries = list_directory(dir);
  EXPECT_TRUE(entries) << entries.error().message();
  if (entries) {
    for (const auto& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

// lstat reports a symlink's own mode, not its target's. The 07777 mask keeps the permission,
// setuid, setgid and sticky bits and drops the file-type bits.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string pid_text() { return std::to_string(::getpid()); }

// AtomicFile tests iterate over both schemes in this order.
constexpr TempScheme kSchemes[] = {TempScheme::UnnamedFirst, TempScheme::Named};

std::string scheme_name(TempScheme scheme) {
  return scheme == TempScheme::Named ? "named" : "unnamed first";
}

// The pid in a temporary name "{name}.tmp.{pid}.{counter}.{16 hex}"; 0 when
// `entry` is no such name.
pid_t temp_writer(const std::string& entry, const std::string& name) {
  const std::string prefix = name + ".tmp.";
  if (!entry.starts_with(prefix)) return 0;
  std::string rest = entry.substr(prefix.size());
  const auto first_dot = rest.find('.');
  const auto last_dot = rest.rfind('.');
  // rest needs at least two dots; a bare "store.tmp.4242" has none and gives 0. The counter
  // between the dots is not checked.
  if (first_dot == std::string::npos || first_dot == last_dot) return 0;
  const std::string hex = rest.substr(last_dot + 1);
  // Uppercase digits or any length other than 16 reject the name.
  if (hex.size() != 16 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return 0;
  // Whatever precedes the first dot is parsed as the pid.
  return static_cast<pid_t>(std::stol(rest.substr(0, first_dot)));
}

// `text` with every "store.tmp.…" name (up to a blank) shown as "{tmp}".
std::string masked_temp_names(std::string text) {
  // The replacement holds no "store.tmp.", so the loop ends. If no blank follows, find gives npos
  // and replace clamps the count to the end of the text.
  for (auto at = text.find("store.tmp."); at != std::string::npos; at = text.find("store.tmp.")) {
    // Example: "rename /d/store.tmp.7.0.00ff00ff00ff00ff -> /d/store: Is a directory" becomes
    // "rename /d/{tmp} -> /d/store: Is a directory".
    text.replace(at, text.find(' ', at) - at, "{tmp}");
  }
  return text;
}

// A process id that names no process: a child that has exited and been reaped.
pid_t dead_pid() {
  // The child exits at once and waitpid reaps it, so its pid no longer names a live process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(AtomicFile, CreatesAndReplacesWithMode0600AndNoTemporaryLeft) {
  for (TempScheme scheme : kSchemes) {
    SCOPED_TRACE(scheme_name(scheme));
    TempDir dir;
    const auto target = dir / "store";
    // The second content is longer, so reading back exactly it shows the file was replaced as a
    // whole, and the mode stays 0600 after the replacement.
    for (const std::string content : {"first", "second, longer than the first"}) {
      SCOPED_TRACE(content);
      auto written = write_file_atomic(target, content, {.scheme = scheme});
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(read_text_file(target), content);
      EXPECT_EQ(mode_of(target), 0600u);
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store"});
    }
  }
}

// Before commit, the pending bytes can be read back through fd(). With the unnamed scheme the
// directory still holds only "store", so the temporary has no entry until commit. With the named
// scheme it sorts after "store", carries this process's pid and has mode 0600.
TEST(AtomicFile, PendingContentHasNoNameUnlessTheNamedSchemeIsAsked) {
  for (TempScheme scheme : kSchemes) {
    SCOPED_TRACE(scheme_name(scheme));
    TempDir dir;
    write_text_file(dir / "store", "old");
    auto file = AtomicFile::create(dir / "store", {.scheme = scheme});
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write("pending"));
    std::string read_back(7, '\0');
    EXPECT_EQ(::pread(file->fd(), read_back.data(), read_back.size(), 0), 7);
    EXPECT_EQ(read_back, "pending");

    const auto names = names_in(dir.path());
    if (scheme == TempScheme::Named) {
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[0], "store");
      EXPECT_EQ(temp_writer(names[1], "store"), ::getpid()) << names[1];
      EXPECT_EQ(mode_of(dir / names[1]), 0600u);
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"store"});
    }
    // Commit closes the descriptor, so fd() reports -1 afterwards.
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(file->fd(), -1);
    EXPECT_EQ(read_text_file(dir / "store"), "pending");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store"});
  }
}

// The writes of the two AtomicFiles are interleaved, so a shared temporary would mix them. Each
// commit must instead publish only its own complete text, and the later commit wins.
TEST(AtomicFile, TwoWritersOfOneTargetNeverShareATemporary) {
  for (TempScheme scheme : kSchemes) {
    SCOPED_TRACE(scheme_name(scheme));
    TempDir dir;
    auto a = AtomicFile::create(dir / "store", {.scheme = scheme});
    auto b = AtomicFile::create(dir / "store", {.scheme = scheme});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->write("{\"writer\":\"A\","));
    ASSERT_TRUE(b->write("{\"writer\":\"B\","));
    ASSERT_TRUE(a->write("\"done\":true}"));
    ASSERT_TRUE(b->write("\"done\":true}"));
    ASSERT_TRUE(b->commit());
    EXPECT_EQ(read_text_file(dir / "store"), "{\"writer\":\"B\",\"done\":true}");
    ASSERT_TRUE(a->commit());
    EXPECT_EQ(read_text_file(dir / "store"), "{\"writer\":\"A\",\"done\":true}");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store"});
  }
}

// Each failed save must leave the directory as the setup left it, with none of the save's
// temporaries.
TEST(AtomicFile, FailuresLeaveTheOldFileAndNoTemporaryOfOurs) {
  struct Row {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string target;  // relative to the temp dir
    Error::Kind kind;
    std::string message;  // "{dir}" stands for the temp dir, "{tmp}" for a temporary name
    std::vector<std::string> names_after;
  };
  const Row rows[] = {
      {"directory missing",
       [](const TempDir&) {},
       "missing/store",
       Error::Kind::NotFound,
       "open {dir}/missing: No such file or directory",
       {}},
      {"target is a directory",
       [](const TempDir& d) {
         // A non-empty directory at the target lets the temporary be created, so the failure comes
         // only at rename. The temporary must then be removed and "inside" left alone.
         std::filesystem::create_directory(d / "store");
         write_text_file(d / "store" / "inside", "old");
       },
       "store",
       Error::Kind::Other,
       "rename {dir}/{tmp} -> {dir}/store: Is a directory",
       {"store"}},
      {"target names no file",
       [](const TempDir&) {},
       "..",
       Error::Kind::InvalidInput,
       "create {dir}/..: target must name a file",
       {}},
  };
  for (TempScheme scheme : kSchemes) {
    for (const auto& row : rows) {
      SCOPED_TRACE(scheme_name(scheme) + ": " + row.name);
      TempDir dir;
      // The row's setup runs in a fresh directory for each scheme and row.
      row.setup(dir);
      auto written = write_file_atomic(dir / row.target, "new", {.scheme = scheme});
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind, row.kind);
      std::string expected = row.message;
      // Each "{dir}" (5 characters) becomes the absolute temp dir path; temporary names in the
      // actual message are masked to "{tmp}" before comparing.
      for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
        expected.replace(at, 5, dir.path().native());
      }
      EXPECT_EQ(masked_temp_names(written.error().message()), expected);
      EXPECT_EQ(names_in(dir.path()), row.names_after);
      if (std::filesystem::is_directory(dir / "store")) {
        EXPECT_EQ(read_text_file(dir / "store" / "inside"), "old");
      }
    }
  }
}

// The file goes out of scope uncommitted, so its temporary must disappear and the old content
// stays.
TEST(AtomicFile, DroppedWithoutCommitRemovesTheTemporary) {
  for (TempScheme scheme : kSchemes) {
    SCOPED_TRACE(scheme_name(scheme));
    TempDir dir;
    write_text_file(dir / "store", "old");
    {
      auto file = AtomicFile::create(dir / "store", {.scheme = scheme});
      ASSERT_TRUE(file);
      ASSERT_TRUE(file->write("new"));
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store"});
    EXPECT_EQ(read_text_file(dir / "store"), "old");
  }
}

// Only temporaries whose pid names no live process are swept; a name of the other form with this
// process's pid, names that do not parse, a zero or negative pid, and temporaries of another
// target are all kept.
TEST(AtomicFile, CreateSweepsTemporariesOfGoneWritersOnly) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string own = pid_text();
  // A writer that runs: a child of the test's, until the test ends.
  auto running_writer = process::spawn({"sleep", "600"});
  ASSERT_TRUE(running_writer) << running_writer.error().message();
  const std::string running = std::to_string(running_writer->pid());
  struct Row {
    std::string name;
    bool swept;
  };
  const Row rows[] = {
      {"store.tmp." + dead, true},  // the earlier form, its writer gone
      {"store.tmp." + own, true},   // the earlier form: never made by this process
      {"store.tmp." + dead + ".3.00ff00ff00ff00ff", true},
      {"store.tmp." + running + ".3.00ff00ff00ff00ff", false},  // writer alive
      {"store.tmp." + own + ".0.00ff00ff00ff00ff", false},      // maybe a writer of ours
      {"store.tmp." + dead + ".x.00ff", false},
      {"store.tmp." + dead + ".1.00FF", false},
      {"store.tmp.0", false},
      {"store.tmp.-" + dead, false},
      {"store.tmp." + dead + ".writing", false},
      {"other.tmp." + dead, false},
  };
  std::vector<std::string> kept = {"store"};
  // Every row is written before the save; kept collects the names that must survive, and is sorted
  // to match the listing order.
  for (const Row& row : rows) {
    write_text_file(dir / row.name, "leftover");
    if (!row.swept) kept.push_back(row.name);
  }
  std::sort(kept.begin(), kept.end());

  // The sweep is expected to happen during this save of "store".
  auto written = write_file_atomic(dir / "store", "new", {.scheme = TempScheme::Named});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_text_file(dir / "store"), "new");
  EXPECT_EQ(names_in(dir.path()), kept);
}

// A child rewrites the store over and over with two alternating contents and
// is killed at random moments: the store is always whole, and what killed
// writers leave is only ever their own temporaries, which the next save
// sweeps.
TEST(AtomicFile, KilledRewritersNeverTearTheStoreNorBlockTheNextSave) {
  // Two different lengths and fill bytes make a torn or mixed file visible by its size or content.
  const std::string first(64 * 1024, 'a');
  const std::string second(48 * 1024, 'b');
  std::mt19937 random(std::random_device{}());
  for (TempScheme scheme : kSchemes) {
    SCOPED_TRACE(scheme_name(scheme));
    TempDir dir;
    const auto target = dir / "store";
    write_text_file(target, "old");
    std::vector<pid_t> killed;
    for (int round = 0; round < 6; ++round) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (int i = 0; i < 1000; ++i) {
          // The child exits with 1 if any save fails, and with 0 if it finishes all 1000 saves
          // before the kill.
          if (!write_file_atomic(target, i % 2 == 0 ? first : second, {.scheme = scheme})) {
            ::_exit(1);
          }
        }
        ::_exit(0);
      }
      // The kill lands at a random point up to 30 ms in, usually in the middle of a save.
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30'000)(random)));
      ::kill(pid, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Death by the signal leaves WIFEXITED false and passes; only a voluntary nonzero exit means
      // a save failed.
      ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "a save failed";
      killed.push_back(pid);

      const std::string content = read_text_file(target);
      EXPECT_TRUE(content == "old" || content == first || content == second)
          << "torn store of " << content.size() << " bytes";
      // Any name besides "store" must be a temporary of a child that was killed; temp_writer gives
      // 0 for other names, and 0 is never in killed.
      for (const std::string& name : names_in(dir.path())) {
        if (name == "store") continue;
        EXPECT_NE(std::find(killed.begin(), killed.end(), temp_writer(name, "store")),
                  killed.end())
            << name;
      }
    }
    // Every killed child has been reaped, so this save must sweep all leftovers and leave only
    // "store".
    ASSERT_TRUE(write_file_atomic(target, "after", {.scheme = scheme}));
    EXPECT_EQ(read_text_file(target), "after");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store"});
  }
}

TEST(CreatePrivateDirs, MakesMissingDirectories0700AndLeavesExistingOnes) {
  TempDir dir;
  std::filesystem::create_directory(dir / "existing");
  std::filesystem::permissions(dir / "existing", std::filesystem::perms(0755));
  // "existing" keeps its 0755 mode; only "a" and "b" are created, with 0700. Calling again on the
  // existing path succeeds.
  auto made = create_private_dirs(dir / "existing" / "a" / "b");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(dir / "existing"), 0755u);
  EXPECT_EQ(mode_of(dir / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "existing" / "a" / "b"), 0700u);
  EXPECT_TRUE(create_private_dirs(dir / "existing" / "a" / "b"));

  write_text_file(dir / "file", "");
  // "file" is a regular file, so creating a directory below it fails; the message names the
  // component that blocked it.
  auto blocked = create_private_dirs(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + (dir / "file").native() + ": Not a directory");
}

TEST(ReadFile, ReturnsContentRefusesOversizeAndReportsMissing) {
  TempDir dir;
  write_text_file(dir / "f", "hello");
  // The limit is inclusive: a 5-byte file reads with a limit of 5 and is refused with 4.
  auto ok = read_file(dir / "f", 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hello");

  auto big = read_file(dir / "f", 4);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Error::Kind::TooLarge);
  EXPECT_EQ(big.error().message(),
            "read " + (dir / "f").native() + ": file is larger than 4 bytes");

  auto missing = read_file(dir / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::NotFound);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "nope").native() + ": No such file or directory");
}

TEST(ReadFile, RefusesAnythingButARegularFileAtOnce) {
  TempDir dir;
  write_text_file(dir / "f", "hello");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Row {
    std::filesystem::path path;
    std::optional<std::string> content;  // nothing: refused as not a regular file
  };
  // By default a symlink is followed to its regular target; a fifo, a directory and a character
  // device are refused before any read.
  const Row rows[] = {
      {dir / "link", "hello"},
      {dir / "fifo", std::nullopt},  // would wait for a writer forever
      {dir / "sub", std::nullopt},
      {"/dev/zero", std::nullopt},  // would never end
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto read = read_file(row.path, 1024);
    if (row.content) {
      EXPECT_EQ(read, *row.content);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Error::Kind::NotRegularFile);
    EXPECT_EQ(read.error().message(), "open " + row.path.native() + ": not a regular file");
  }
}

TEST(ReadFile, WithoutFollowingReadsOnlyARegularFileItself) {
  TempDir dir;
  write_text_file(dir / "plain", "text");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // opened without a writer: must not wait
  std::filesystem::create_directory(dir / "dir");
  struct Row {
    std::string name;
    std::optional<Error::Kind> error;  // none: reads "text"
    std::string call;
    std::string reason;
  };
  // Without following, opening a symlink fails with the ELOOP text and kind IsSymlink, while a
  // fifo or a directory is refused as not a regular file.
  const Row rows[] = {
      {"plain", std::nullopt, "", ""},
      {"link", Error::Kind::IsSymlink, "open", "Too many levels of symbolic links"},
      {"fifo", Error::Kind::NotRegularFile, "open", "not a regular file"},
      {"dir", Error::Kind::NotRegularFile, "open", "not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = dir / row.name;
    auto read = read_file(path, 100, FollowSymlinks::No);
    if (!row.error) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, "text");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, *row.error);
    EXPECT_EQ(read.error().message(), row.call + " " + path.native() + ": " + row.reason);
  }
  // Called without the third argument, the same link is followed and reads the target.
  EXPECT_EQ(read_file(dir / "link", 100).value_or("?"), "text") << "followed by default";
}

TEST(FileQueries, SymlinksSizesTimesAndRemoval) {
  TempDir dir;
  write_text_file(dir / "f", "12345");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  std::filesystem::create_directory(dir / "sub");

  // exists follows links, so a dangling link does not exist, though is_symlink still sees it.
  EXPECT_TRUE(fs::exists(dir / "link"));
  EXPECT_FALSE(fs::exists(dir / "dangling"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::is_symlink(dir / "f"));
  EXPECT_TRUE(fs::is_regular_file(dir / "link"));
  EXPECT_FALSE(fs::is_regular_file(dir / "dangling"));
  EXPECT_FALSE(fs::is_regular_file(dir / "sub"));
  // is_executable_file follows the link and checks the target's mode; a directory never counts,
  // even though directories carry exec bits.
  EXPECT_FALSE(fs::is_executable_file(dir / "link"));
  std::filesystem::permissions(dir / "f", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(fs::is_executable_file(dir / "link"));
  EXPECT_FALSE(fs::is_executable_file(dir / "sub"));
  EXPECT_FALSE(fs::is_executable_file(dir / "dangling"));
  EXPECT_EQ(fs::file_size(dir / "link").value(), 5u);

  // The second timespec sets the modification time; its 500 ns show that modified_time keeps
  // nanoseconds.
  const timespec times[2] = {{1700000000, 0}, {1700000000, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_EQ(modified_time(dir / "f").value().time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(500));

  auto entries = list_directory(dir.path());
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, DirEntry::Type>> seen;
  for (const auto& e : *entries) seen.emplace_back(e.name, e.type);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, DirEntry::Type>>{
                      {"dangling", DirEntry::Type::Symlink},
                      {"f", DirEntry::Type::File},
                      {"link", DirEntry::Type::Symlink},
                      {"sub", DirEntry::Type::Directory}}));

  // Removing the link leaves the target; a second removal of the missing name still succeeds.
  EXPECT_TRUE(remove_file(dir / "link"));
  EXPECT_TRUE(remove_file(dir / "link"));  // already gone: still fine
  EXPECT_EQ(read_text_file(dir / "f"), "12345");
  // A directory is not removed; the failure carries the unlink error text.
  auto not_file = remove_file(dir / "sub");
  ASSERT_FALSE(not_file);
  EXPECT_EQ(not_file.error().message(), "unlink " + (dir / "sub").native() + ": Is a directory");
}

TEST(FileIdentity, PathAndDescriptorAgreeUntilThePathIsReplaced) {
  TempDir dir;
  write_text_file(dir / "log", "a");
  int fd = ::open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  UniqueFd held(fd);
  // While the name still points at the opened file, its path identity and the descriptor's
  // identity are equal.
  EXPECT_EQ(identity_of(dir / "log").value(), identity_of_fd(held.get()).value());

  // The atomic save puts a new file under the name, while the held descriptor keeps the old one,
  // so the identities differ.
  ASSERT_TRUE(write_file_atomic(dir / "log", "b"));
  EXPECT_NE(identity_of(dir / "log").value(), identity_of_fd(held.get()).value());
  EXPECT_EQ(identity_of(dir / "nope").error().kind, Error::Kind::NotFound);
}

// Each lock_path opens its own descriptor, so even in one process the second flock conflicts as
// between separate opens: only shared with shared is granted.
TEST(FileLock, SecondLockOnAnotherDescriptorIsExcludedAsFlockSays) {
  struct Row {
    LockMode held;
    LockMode wanted;
    bool granted;
  };
  const Row rows[] = {
      {LockMode::Exclusive, LockMode::Exclusive, false},
      {LockMode::Exclusive, LockMode::Shared, false},
      {LockMode::Shared, LockMode::Exclusive, false},
      {LockMode::Shared, LockMode::Shared, true},
  };
  TempDir dir;
  const auto path = dir / "store.lock";
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << static_cast<int>(row.held) << "/" << static_cast<int>(row.wanted));
    // first and second are destroyed at the end of each iteration, so every row starts with no
    // lock held.
    auto first = FileLock::lock_path(path, row.held);
    ASSERT_TRUE(first) << first.error().message();
    auto second = FileLock::lock_path(path, row.wanted, LockWait::Try);
    EXPECT_EQ(second.has_value(), row.granted);
    if (!row.granted) {
      EXPECT_EQ(second.error().kind, Error::Kind::WouldBlock);
      EXPECT_EQ(second.error().message(),
                "flock " + path.native() + ": Resource temporarily unavailable");
      // After unlock the wanted lock is granted at once, so the refusal came only from the first
      // lock.
      first->unlock();
      EXPECT_TRUE(FileLock::lock_path(path, row.wanted, LockWait::Try));
    }
  }
  // The lock file is created with mode 0600.
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(FileLock, ExcludesAnotherProcessUntilReleased) {
  TempDir dir;
  const auto path = dir / "store.lock";
  // The child takes its own exclusive lock without waiting and reports the result in its exit
  // status: 0 granted, 1 refused, -1 if it did not exit normally.
  auto try_in_child = [&] {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(FileLock::lock_path(path, LockMode::Exclusive, LockWait::Try) ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  UniqueFd held(fd);
  {
    // The lock is taken on the test's own descriptor, which stays open after the block, so the
    // child's later success shows that leaving the scope released the lock without closing the
    // file.
    auto lock = FileLock::lock_fd(held.get(), LockMode::Exclusive);
    ASSERT_TRUE(lock);
    EXPECT_EQ(try_in_child(), 1);
  }
  EXPECT_EQ(try_in_child(), 0);
}

TEST(HomeDirectory, HomeWhenSetElseRoot) {
  struct Row {
    std::optional<std::string_view> home;
    std::string expected;
  };
  // A set HOME is returned unchanged, even when empty; "/root" is used only when HOME is unset.
  // The guard restores HOME after each row.
  const Row rows[] = {{"/home/ana", "/home/ana"}, {"", ""}, {std::nullopt, "/root"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    quelt::testing::EnvGuard home("HOME", row.home);
    EXPECT_EQ(home_directory(), row.expected);
  }
}

TEST(AppendFiles, WritesLandAtTheEndAndStatusFollowsTheOpenFile) {
  TempDir dir;
  const auto path = dir / "a.log";
  // The file is created with the given mode 0600, owner read and write only.
  auto fd = open_for_append(path, 0600);
  ASSERT_TRUE(fd);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(write_all(fd->get(), "0123456789", path));
  // Reads 4 bytes at offset 2 of "0123456789", which gives "2345".
  EXPECT_EQ(read_exact_at(fd->get(), 4, 2, path), "2345");
  ASSERT_TRUE(write_all(fd->get(), "ab", path));  // after the read: still at the end
  EXPECT_EQ(read_text_file(path), "0123456789ab");
  // The file has 12 bytes, so 8 bytes from offset 8 can give only 4, which is reported as a short
  // read.
  EXPECT_EQ(read_exact_at(fd->get(), 8, 8, path).error().message(),
            "read " + path.string() + ": short read");

  auto status = status_of_fd(fd->get(), path);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size, 12u);
  EXPECT_EQ(status->link_count, 1u);
  EXPECT_EQ(status->identity, identity_of(path).value());

  // The descriptor outlives its names: after the rename and removal it still works and reports a
  // link count of 0. Unlike remove_file, remove_existing_file fails with NotFound on a missing
  // path.
  ASSERT_TRUE(rename_file(path, dir / "b.log"));
  EXPECT_EQ(remove_existing_file(path).error().kind, Error::Kind::NotFound);
  ASSERT_TRUE(remove_existing_file(dir / "b.log"));
  EXPECT_EQ(status_of_fd(fd->get(), path)->link_count, 0u);
}

TEST(AppendFiles, NeverOpenASymlinkOrANonRegularFile) {
  TempDir dir;
  write_text_file(dir / "victim", "precious");
  std::filesystem::create_symlink(dir / "victim", dir / "link.log");
  std::filesystem::create_symlink(dir / "absent", dir / "dangling.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  struct Row {
    std::string name;
    Error::Kind kind;
    std::string reason;
  };
  // Symlinks are refused even when dangling, so nothing is created through them; the fifo is
  // refused as not a regular file.
  const Row rows[] = {
      {"link.log", Error::Kind::IsSymlink, "Too many levels of symbolic links"},
      {"dangling.log", Error::Kind::IsSymlink, "Too many levels of symbolic links"},
      {"fifo.log", Error::Kind::NotRegularFile, "not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fd = open_for_append(dir / row.name, 0600);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, row.kind);
    EXPECT_EQ(fd.error().message(), "open " + (dir / row.name).native() + ": " + row.reason);
  }
  // The refused opens must neither change the link's target nor create the dangling link's target.
  EXPECT_EQ(read_text_file(dir / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(AppendFiles, WithoutFollowingASymlinkIsRefusedAndItsTargetKept) {
  TempDir dir;
  write_text_file(dir / "target", "kept");
  std::filesystem::create_symlink(dir / "target", dir / "link.log");

  auto fd = open_for_append(dir / "link.log", 0600, FollowSymlinks::No);

  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, Error::Kind::IsSymlink);
  // Leaving out the third argument behaves like FollowSymlinks::No; only Yes opens through the
  // link, and opening alone leaves the target's text as it was.
  EXPECT_FALSE(open_for_append(dir / "link.log", 0600)) << "refused by default";
  EXPECT_TRUE(open_for_append(dir / "link.log", 0600, FollowSymlinks::Yes));
  EXPECT_EQ(read_text_file(dir / "target"), "kept");
}

TEST(PathStatus, FollowsSymlinksOnlyWhenAsked) {
  TempDir dir;
  write_text_file(dir / "f", "12345");
  std::filesystem::create_symlink(dir / "f", dir / "l");
  // Following reports the target's type, size and modification time.
  auto followed = path_status(dir / "l", FollowSymlinks::Yes);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->type, DirEntry::Type::File);
  EXPECT_EQ(followed->size, 5u);
  EXPECT_EQ(followed->modified, modified_time(dir / "f").value());
  // Without following, the link itself is described, and a missing path gives NotFound.
  EXPECT_EQ(path_status(dir / "l", FollowSymlinks::No)->type, DirEntry::Type::Symlink);
  EXPECT_EQ(path_status(dir / "none", FollowSymlinks::No).error().kind, Error::Kind::NotFound);
}

}  // namespace
}  // namespace quelt::fs
