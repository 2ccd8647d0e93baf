#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace quelt::fs {
namespace {

using quelt::testing::read_text_file;
using quelt::testing::TempDir;
using quelt::testing::write_text_file;

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  auto entries = list_directory(dir);
  EXPECT_TRUE(entries) << entries.error().message();
  if (entries) {
    for (const auto& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string pid_text() { return std::to_string(::getpid()); }

TEST(AtomicFile, CreatesAndReplacesWithMode0600AndNoTemporaryLeft) {
  TempDir dir;
  const auto target = dir / "store";
  for (const std::string content : {"first", "second, longer than the first"}) {
    SCOPED_TRACE(content);
    auto written = write_file_atomic(target, content);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(read_text_file(target), content);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store"});
  }
}

TEST(AtomicFile, UsesTheCallersTemporaryName) {
  TempDir dir;
  auto file = AtomicFile::create(dir / "a8f3d2c1.d7a1", {.temp_name = "a8f3d2c1.tmp.4242"});
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->temp_path(), dir / "a8f3d2c1.tmp.4242");
  ASSERT_TRUE(file->write("x"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a8f3d2c1.tmp.4242"});
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a8f3d2c1.d7a1"});
}

TEST(AtomicFile, FailuresLeaveTheOldFileAndNoTemporaryOfOurs) {
  struct Row {
    const char* name;
    std::function<void(const TempDir&)> setup;
    std::string target;  // relative to the temp dir
    std::string temp_name;
    Error::Kind kind;
    std::string message;  // "{dir}" stands for the temp dir
    std::vector<std::string> names_after;
  };
  const std::string tmp = "store.tmp." + pid_text();
  const Row rows[] = {
      {"directory missing",
       [](const TempDir&) {},
       "missing/store",
       "",
       Error::Kind::NotFound,
       "open {dir}/missing/" + tmp + ": No such file or directory",
       {}},
      {"temporary name taken",
       [&](const TempDir& d) {
         write_text_file(d / "store", "old");
         write_text_file(d / tmp, "someone else's");
       },
       "store",
       "",
       Error::Kind::AlreadyExists,
       "open {dir}/" + tmp + ": File exists",
       {"store", tmp}},
      {"temporary name is a symlink",
       [&](const TempDir& d) {
         write_text_file(d / "store", "old");
         write_text_file(d / "victim", "precious");
         std::filesystem::create_symlink(d / "victim", d / tmp);
       },
       "store",
       "",
       Error::Kind::AlreadyExists,
       "open {dir}/" + tmp + ": File exists",
       {"store", tmp, "victim"}},
      {"target is a directory",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "store");
         write_text_file(d / "store" / "inside", "old");
       },
       "store",
       "",
       Error::Kind::Other,
       "rename {dir}/" + tmp + " -> {dir}/store: Is a directory",
       {"store"}},
      {"temporary name with a slash",
       [](const TempDir&) {},
       "store",
       "../x",
       Error::Kind::InvalidInput,
       "create ../x: temporary name must be a plain file name",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.setup(dir);
    auto written = write_file_atomic(dir / row.target, "new", {.temp_name = row.temp_name});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, row.kind);
    std::string expected = row.message;
    for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
      expected.replace(at, 5, dir.path().native());
    }
    EXPECT_EQ(written.error().message(), expected);
    EXPECT_EQ(names_in(dir.path()), row.names_after);
    if (std::filesystem::is_regular_file(dir / "store")) {
      EXPECT_EQ(read_text_file(dir / "store"), "old");
    }
    if (std::filesystem::exists(dir / "victim")) {
      EXPECT_EQ(read_text_file(dir / "victim"), "precious");
    }
    if (std::filesystem::is_directory(dir / "store")) {
      EXPECT_EQ(read_text_file(dir / "store" / "inside"), "old");
    }
  }
}

TEST(AtomicFile, DroppedWithoutCommitRemovesTheTemporary) {
  TempDir dir;
  write_text_file(dir / "store", "old");
  {
    auto file = AtomicFile::create(dir / "store");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store"});
  EXPECT_EQ(read_text_file(dir / "store"), "old");
}

TEST(AtomicFile, ProcessKilledBeforeRenameLeavesTheOldFile) {
  TempDir dir;
  write_text_file(dir / "store", "old content");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto file = AtomicFile::create(dir / "store");
    if (file && file->write("half of the new")) ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child did not reach the kill";
  EXPECT_EQ(read_text_file(dir / "store"), "old content");
  // The killed writer's temporary stays behind; it never replaces the store.
  EXPECT_EQ(read_text_file(dir / ("store.tmp." + std::to_string(pid))), "half of the new");
}

TEST(CreatePrivateDirs, MakesMissingDirectories0700AndLeavesExistingOnes) {
  TempDir dir;
  std::filesystem::create_directory(dir / "existing");
  std::filesystem::permissions(dir / "existing", std::filesystem::perms(0755));
  auto made = create_private_dirs(dir / "existing" / "a" / "b");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(dir / "existing"), 0755u);
  EXPECT_EQ(mode_of(dir / "existing" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "existing" / "a" / "b"), 0700u);
  EXPECT_TRUE(create_private_dirs(dir / "existing" / "a" / "b"));

  write_text_file(dir / "file", "");
  auto blocked = create_private_dirs(dir / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + (dir / "file").native() + ": Not a directory");
}

TEST(ReadFile, ReturnsContentRefusesOversizeAndReportsMissing) {
  TempDir dir;
  write_text_file(dir / "f", "hello");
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
  const Row rows[] = {
      {"plain", std::nullopt, "", ""},
      {"link", Error::Kind::IsSymlink, "open", "Too many levels of symbolic links"},
      {"fifo", Error::Kind::Other, "read", "not a regular file"},
      {"dir", Error::Kind::Other, "read", "not a regular file"},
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
  EXPECT_EQ(read_file(dir / "link", 100).value_or("?"), "text") << "followed by default";
}

TEST(FileQueries, SymlinksSizesTimesAndRemoval) {
  TempDir dir;
  write_text_file(dir / "f", "12345");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  std::filesystem::create_directory(dir / "sub");

  EXPECT_TRUE(fs::exists(dir / "link"));
  EXPECT_FALSE(fs::exists(dir / "dangling"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_FALSE(fs::is_symlink(dir / "f"));
  EXPECT_EQ(fs::file_size(dir / "link").value(), 5u);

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

  EXPECT_TRUE(remove_file(dir / "link"));
  EXPECT_TRUE(remove_file(dir / "link"));  // already gone: still fine
  EXPECT_EQ(read_text_file(dir / "f"), "12345");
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
  EXPECT_EQ(identity_of(dir / "log").value(), identity_of_fd(held.get()).value());

  ASSERT_TRUE(write_file_atomic(dir / "log", "b"));
  EXPECT_NE(identity_of(dir / "log").value(), identity_of_fd(held.get()).value());
  EXPECT_EQ(identity_of(dir / "nope").error().kind, Error::Kind::NotFound);
}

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
    auto first = FileLock::lock_path(path, row.held);
    ASSERT_TRUE(first) << first.error().message();
    auto second = FileLock::lock_path(path, row.wanted, LockWait::Try);
    EXPECT_EQ(second.has_value(), row.granted);
    if (!row.granted) {
      EXPECT_EQ(second.error().kind, Error::Kind::WouldBlock);
      EXPECT_EQ(second.error().message(),
                "flock " + path.native() + ": Resource temporarily unavailable");
      first->unlock();
      EXPECT_TRUE(FileLock::lock_path(path, row.wanted, LockWait::Try));
    }
  }
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(FileLock, ExcludesAnotherProcessUntilReleased) {
  TempDir dir;
  const auto path = dir / "store.lock";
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
  auto fd = open_for_append(path, 0600);
  ASSERT_TRUE(fd);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(write_all(fd->get(), "0123456789", path));
  EXPECT_EQ(read_exact_at(fd->get(), 4, 2, path), "2345");
  ASSERT_TRUE(write_all(fd->get(), "ab", path));  // after the read: still at the end
  EXPECT_EQ(read_text_file(path), "0123456789ab");
  EXPECT_EQ(read_exact_at(fd->get(), 8, 8, path).error().message(),
            "read " + path.string() + ": short read");

  auto status = status_of_fd(fd->get(), path);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size, 12u);
  EXPECT_EQ(status->link_count, 1u);
  EXPECT_EQ(status->identity, identity_of(path).value());

  ASSERT_TRUE(rename_file(path, dir / "b.log"));
  EXPECT_EQ(remove_existing_file(path).error().kind, Error::Kind::NotFound);
  ASSERT_TRUE(remove_existing_file(dir / "b.log"));
  EXPECT_EQ(status_of_fd(fd->get(), path)->link_count, 0u);
}

TEST(AppendFiles, WithoutFollowingASymlinkIsRefusedAndItsTargetKept) {
  TempDir dir;
  write_text_file(dir / "target", "kept");
  std::filesystem::create_symlink(dir / "target", dir / "link.log");

  auto fd = open_for_append(dir / "link.log", 0600, FollowSymlinks::No);

  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind, Error::Kind::IsSymlink);
  EXPECT_TRUE(open_for_append(dir / "link.log", 0600)) << "followed by default";
  EXPECT_EQ(read_text_file(dir / "target"), "kept");
}

TEST(PathStatus, FollowsSymlinksOnlyWhenAsked) {
  TempDir dir;
  write_text_file(dir / "f", "12345");
  std::filesystem::create_symlink(dir / "f", dir / "l");
  auto followed = path_status(dir / "l", FollowSymlinks::Yes);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->type, DirEntry::Type::File);
  EXPECT_EQ(followed->size, 5u);
  EXPECT_EQ(followed->modified, modified_time(dir / "f").value());
  EXPECT_EQ(path_status(dir / "l", FollowSymlinks::No)->type, DirEntry::Type::Symlink);
  EXPECT_EQ(path_status(dir / "none", FollowSymlinks::No).error().kind, Error::Kind::NotFound);
}

}  // namespace
}  // namespace quelt::fs
