#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace quelt::fs {
namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

Error os_error(std::string_view call, const std::filesystem::path& path) {
  return Error::from_errno(call, path.native(), errno);
}

Error plain_error(Error::Kind kind, std::string_view call, const std::filesystem::path& path,
                  std::string detail) {
  return Error{.kind = kind,
               .call = std::string(call),
               .path = path.native(),
               .code = 0,
               .detail = std::move(detail)};
}

Result<UniqueFd> open_retry(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(os_error("open", path));
  }
}

Result<struct stat> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error("stat", path));
  return st;
}

Result<void> fsync_fd(int fd, const std::filesystem::path& path) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a directory; that is not a torn write.
    if (errno == EINVAL) return {};
    return std::unexpected(os_error("fsync", path));
  }
  return {};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  auto fd = open_retry(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return fsync_fd(fd->get(), dir);
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string Error::message() const {
  std::string reason = code != 0 ? std::string(std::strerror(code)) : detail;
  if (path.empty()) return fmt::format("{}: {}", call, reason);
  return fmt::format("{} {}: {}", call, path, reason);
}

Error Error::from_errno(std::string_view call, std::string_view path, int code) {
  Kind kind = Kind::Other;
  switch (code) {
    case ENOENT:
      kind = Kind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = Kind::PermissionDenied;
      break;
    case EEXIST:
      kind = Kind::AlreadyExists;
      break;
    case ELOOP:
      kind = Kind::IsSymlink;
      break;
    case EWOULDBLOCK:
      kind = Kind::WouldBlock;
      break;
    case EINVAL:
      kind = Kind::InvalidInput;
      break;
    default:
      break;
  }
  return Error{.kind = kind,
               .call = std::string(call),
               .path = std::string(path),
               .code = code,
               .detail = {}};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temp_path, UniqueFd fd)
    : target_(std::move(target)), temp_path_(std::move(temp_path)), fd_(std::move(fd)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temp_path_ = std::move(other.temp_path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (!fd_) return;
  fd_.reset();
  ::unlink(temp_path_.c_str());
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target,
                                      const AtomicFileOptions& options) {
  std::string name = options.temp_name;
  if (name.empty()) {
    name = fmt::format("{}.tmp.{}", target.filename().native(), ::getpid());
  } else if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::unexpected(plain_error(Error::Kind::InvalidInput, "create", name,
                                       "temporary name must be a plain file name"));
  }
  std::filesystem::path temp = directory_of(target) / name;

  auto fd = open_retry(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kPrivateFileMode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The umask may have narrowed the mode; stores are exactly owner read/write.
  if (::fchmod(fd->get(), kPrivateFileMode) != 0) {
    Error error = os_error("fchmod", temp);
    fd->reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  }
  return AtomicFile(target, std::move(temp), std::move(*fd));
}

Result<void> AtomicFile::write(std::string_view bytes) {
  if (!fd_) {
    return std::unexpected(
        plain_error(Error::Kind::InvalidInput, "write", temp_path_, "write is no longer pending"));
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = os_error("write", temp_path_);
      discard();
      return std::unexpected(std::move(error));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> AtomicFile::commit() {
  if (!fd_) {
    return std::unexpected(
        plain_error(Error::Kind::InvalidInput, "commit", temp_path_, "write is no longer pending"));
  }
  if (auto synced = fsync_fd(fd_.get(), temp_path_); !synced) {
    discard();
    return synced;
  }
  if (::close(fd_.release()) != 0 && errno != EINTR) {
    Error error = os_error("close", temp_path_);
    ::unlink(temp_path_.c_str());
    return std::unexpected(std::move(error));
  }
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) {
    Error error = Error::from_errno(
        "rename", fmt::format("{} -> {}", temp_path_.native(), target_.native()), errno);
    ::unlink(temp_path_.c_str());
    return std::unexpected(std::move(error));
  }
  return sync_directory(directory_of(target_));
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicFileOptions& options) {
  auto file = AtomicFile::create(target, options);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

Result<void> create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  // Walk down from the first component so every directory we make gets 0700.
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), kPrivateDirMode) == 0) {
      if (::chmod(current.c_str(), kPrivateDirMode) != 0) {
        return std::unexpected(os_error("chmod", current));
      }
      continue;
    }
    if (errno != EEXIST) return std::unexpected(os_error("mkdir", current));
    auto st = stat_path(current);
    if (!st) return std::unexpected(std::move(st.error()));
    if (!S_ISDIR(st->st_mode)) {
      return std::unexpected(Error::from_errno("mkdir", current.native(), ENOTDIR));
    }
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                              FollowSymlinks follow) {
  // O_NONBLOCK only keeps the open of a FIFO from waiting; the type check
  // below refuses it before any read.
  const int flags = follow == FollowSymlinks::Yes ? O_RDONLY : O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  auto fd = open_retry(path, flags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (follow == FollowSymlinks::No) {
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error("fstat", path));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(plain_error(Error::Kind::Other, "read", path, "not a regular file"));
    }
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path));
    }
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(plain_error(Error::Kind::TooLarge, "read", path,
                                         fmt::format("file is larger than {} bytes", max_bytes)));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_symlink(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Result<std::uint64_t> file_size(const std::filesystem::path& path) {
  auto st = stat_path(path);
  if (!st) return std::unexpected(std::move(st.error()));
  return static_cast<std::uint64_t>(st->st_size);
}

Result<std::chrono::system_clock::time_point> modified_time(const std::filesystem::path& path) {
  auto st = stat_path(path);
  if (!st) return std::unexpected(std::move(st.error()));
  auto since_epoch =
      std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error("unlink", path));
  }
  return {};
}

Result<void> remove_existing_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error("unlink", path));
  return {};
}

Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& path) {
  auto fd = open_retry(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return std::unexpected(os_error("fdopendir", path));
  fd->release();  // now owned by dir

  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    DirEntry::Type kind = type == DT_REG   ? DirEntry::Type::File
                          : type == DT_DIR ? DirEntry::Type::Directory
                          : type == DT_LNK ? DirEntry::Type::Symlink
                                           : DirEntry::Type::Other;
    entries.push_back(DirEntry{.name = std::string(name), .type = kind});
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0)
    return std::unexpected(Error::from_errno("readdir", path.native(), read_errno));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<FileIdentity> identity_of(const std::filesystem::path& path) {
  auto st = stat_path(path);
  if (!st) return std::unexpected(std::move(st.error()));
  return FileIdentity{.device = st->st_dev, .inode = st->st_ino};
}

Result<FileIdentity> identity_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(Error::from_errno("fstat", fmt::format("fd {}", fd), errno));
  }
  return FileIdentity{.device = st.st_dev, .inode = st.st_ino};
}

Result<FileLock> FileLock::lock_fd(int fd, LockMode mode, LockWait wait) {
  int operation =
      (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | (wait == LockWait::Try ? LOCK_NB : 0);
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(Error::from_errno("flock", fmt::format("fd {}", fd), errno));
  }
  return FileLock(fd, UniqueFd());
}

Result<FileLock> FileLock::lock_path(const std::filesystem::path& path, LockMode mode,
                                     LockWait wait) {
  auto fd = open_retry(path, O_RDWR | O_CREAT | O_NOFOLLOW, kPrivateFileMode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto lock = lock_fd(fd->get(), mode, wait);
  if (!lock) {
    lock.error().path = path.native();
    return lock;
  }
  lock->owned_ = std::move(*fd);
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::move(other.owned_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

void FileLock::unlock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }
  owned_.reset();
}

Result<UniqueFd> open_for_append(const std::filesystem::path& path, mode_t mode,
                                 FollowSymlinks follow) {
  const int nofollow = follow == FollowSymlinks::No ? O_NOFOLLOW : 0;
  return open_retry(path, O_RDWR | O_APPEND | O_CREAT | nofollow, mode);
}

Result<FdStatus> status_of_fd(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("fstat", path));
  return FdStatus{.size = static_cast<std::uint64_t>(st.st_size),
                  .link_count = static_cast<std::uint64_t>(st.st_nlink),
                  .identity = FileIdentity{.device = st.st_dev, .inode = st.st_ino}};
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("write", path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_exact_at(int fd, std::size_t count, std::uint64_t offset,
                                  const std::filesystem::path& path) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path));
    }
    if (n == 0) return std::unexpected(plain_error(Error::Kind::Other, "read", path, "short read"));
    done += static_cast<std::size_t>(n);
  }
  return out;
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(
        Error::from_errno("rename", fmt::format("{} -> {}", from.native(), to.native()), errno));
  }
  return {};
}

Result<PathStatus> path_status(const std::filesystem::path& path, FollowSymlinks follow) {
  struct stat st {};
  const bool follows = follow == FollowSymlinks::Yes;
  if ((follows ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return std::unexpected(os_error(follows ? "stat" : "lstat", path));
  }
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  DirEntry::Type type = S_ISREG(st.st_mode)   ? DirEntry::Type::File
                        : S_ISDIR(st.st_mode) ? DirEntry::Type::Directory
                        : S_ISLNK(st.st_mode) ? DirEntry::Type::Symlink
                                              : DirEntry::Type::Other;
  return PathStatus{
      .type = type,
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))};
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string("/root");
}

}  // namespace quelt::fs
