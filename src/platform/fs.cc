/*
 * Wraps POSIX file calls into Result-returning helpers for the program's storage: atomic file
 * replacement, bounded reads, owner-only directories, flock locks, directory listings and stat
 * queries. AtomicFile writes to an unnamed O_TMPFILE file or to a uniquely named sibling temporary
 * in the target's directory, and commit syncs the data, names an unnamed file, renames the
 * temporary over the target and syncs the directory. A failure before the rename discards the
 * temporary, and creating an AtomicFile first sweeps sibling temporaries whose writers are gone.
 * Each Error carries the failing call, the path and either errno (mapped to a Kind by from_errno)
 * or a detail text.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace quelt::fs {
namespace {

// Files created here (temporaries, lock files) and directories made here are accessible to their
// owner only.
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateDirMode = 0700;

// Reads errno when called, so it must be built before any other call can overwrite errno.
Error os_error(std::string_view call, const std::filesystem::path& path) {
  return Error::from_errno(call, path.native(), errno);
}

// For failures with no errno: code 0 makes reason() return the detail text instead of strerror.
Error plain_error(Error::Kind kind, std::string_view call, const std::filesystem::path& path,
                  std::string detail) {
  return Error{.kind = kind,
               .call = std::string(call),
               .path = path.native(),
               .code = 0,
               .detail = std::move(detail)};
}

// Every descriptor gets O_CLOEXEC so it is not inherited across exec; an open interrupted by a
// signal is retried, not reported; `mode` matters only with O_CREAT.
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

// A bare name such as "config" has an empty parent, which cannot be opened; "." stands for the
// working directory instead.
std::filesystem::path directory_of(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Refuses a last component that is empty ("dir/"), "." or "..", since none of these names a file
// that a rename could replace.
bool names_a_file(const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  return !name.empty() && name != "." && name != "..";
}

Error not_regular(std::string_view call, const std::filesystem::path& path) {
  return plain_error(Error::Kind::NotRegularFile, call, path, "not a regular file");
}

// fstat of an open descriptor; anything but a regular file is refused.
Result<struct stat> regular_file_status(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("fstat", path));
  // Reported under "open" because callers run this right after opening the path.
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular("open", path));
  return st;
}

// ---- Temporary names of AtomicFile.

constexpr std::string_view kTempMarker = ".tmp.";
// Eight random bytes become the 16 hex digits at the end of the name.
constexpr std::size_t kTempRandomBytes = 8;
// How many fresh names are tried when O_EXCL finds a name taken before creating a temporary fails.
constexpr int kTempNameAttempts = 4;

// "{name}.tmp.{pid}.{counter}.{16 hex}".
std::string unique_temp_name(std::string_view name) {
  // Shared by all threads; fetch_add hands each call its own number, so two calls in one process
  // never build the same name even with equal random bytes.
  static std::atomic<std::uint64_t> counter{0};
  unsigned char random[kTempRandomBytes] = {};
  // Without random bytes the pid and counter still keep names apart within
  // this process; O_EXCL catches the rest.
  (void)::getrandom(random, sizeof random, GRND_NONBLOCK);
  std::string hex;
  for (unsigned char byte : random) hex += fmt::format("{:02x}", byte);
  // Example: for "state.json" in process 4242 with counter value 7, "state.json.tmp.4242.7."
  // followed by the 16 hex digits.
  return fmt::format("{}{}{}.{}.{}", name, kTempMarker, ::getpid(), counter.fetch_add(1), hex);
}

// An empty run is refused, so "" counts neither as digits nor as hex.
bool all_of_class(std::string_view text, bool (*member)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), member);
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

struct TempNameParts {
  pid_t pid = 0;
  bool legacy = false;  // "{name}.tmp.{pid}", the form of earlier versions
};

// The writer's pid of a sibling temporary of `name`, when `entry` is one.
std::optional<TempNameParts> parse_temp_name(std::string_view entry, std::string_view name) {
  // Example: name "a", entry "a.tmp.12.3.ab": the rest after the marker is "12.3.ab", pid "12",
  // counter "3", hex "ab", giving pid 12; "a.tmp.12" gives pid 12 in the legacy form; "a.tmp.12.3"
  // has no second dot and is refused.
  if (!entry.starts_with(name)) return std::nullopt;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(kTempMarker)) return std::nullopt;
  entry.remove_prefix(kTempMarker.size());

  // Everything up to the first dot, or the whole rest when there is none (the legacy form).
  const std::string_view pid_text = entry.substr(0, entry.find('.'));
  std::string_view rest = entry.substr(pid_text.size());
  bool legacy = rest.empty();
  if (!legacy) {
    rest.remove_prefix(1);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos || !all_of_class(rest.substr(0, dot), is_digit) ||
        !all_of_class(rest.substr(dot + 1), is_lower_hex)) {
      return std::nullopt;
    }
  }
  if (!all_of_class(pid_text, is_digit)) return std::nullopt;
  std::int64_t pid = 0;
  auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // Parsed as 64 bits and then range-checked, so an over-long digit run is refused rather than
  // truncated; pid 0 is refused because kill would then address the caller's own process group.
  if (error != std::errc() || pid < 1 || pid > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  return TempNameParts{.pid = static_cast<pid_t>(pid), .legacy = legacy};
}

// A temporary nobody will finish: its writer is gone, or it has the legacy
// form with our own pid (this writer never makes that form, so it was left
// by an earlier process that had our pid).
bool is_abandoned(const TempNameParts& parts) {
  // Checked first: kill on our own pid would always report the writer alive.
  if (parts.legacy && parts.pid == ::getpid()) return true;
  // Signal 0 only checks that the process exists; ESRCH means it does not, while EPERM (a live
  // process of another user) keeps its temporary.
  return ::kill(parts.pid, 0) != 0 && errno == ESRCH;
}

// Removes the abandoned temporaries of `name` in the directory. Best effort:
// a temporary that cannot be removed never blocks a save.
void sweep_abandoned_temporaries(int dir_fd, const std::filesystem::path& dir,
                                 std::string_view name) {
  // When the directory cannot be listed the sweep is skipped and the save goes on.
  auto entries = list_directory(dir);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    auto parts = parse_temp_name(entry.name, name);
    if (!parts || !is_abandoned(*parts)) continue;
    // A directory of that name fails here and stays.
    (void)::unlinkat(dir_fd, entry.name.c_str(), 0);
  }
}

}  // namespace

// Example: "open /data/x: No such file or directory", or "fstat: ..." when no path is set.
std::string Error::message() const {
  if (path.empty()) return fmt::format("{}: {}", call, reason());
  return fmt::format("{} {}: {}", call, path, reason());
}

std::string Error::reason() const { return code != 0 ? std::string(std::strerror(code)) : detail; }

// errno values not listed map to Kind::Other; the code is kept so reason() can give the system's
// text.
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
    // What flock with LOCK_NB returns when another holder has the lock.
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

// Takes other's descriptor through release, and reset closes the one this object held before.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Gives up ownership without closing; the caller then owns the returned descriptor.
int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

AtomicFile::AtomicFile(std::filesystem::path target, UniqueFd dir, std::string temp_name,
                       UniqueFd fd)
    : target_(std::move(target)),
      dir_(std::move(dir)),
      temp_name_(std::move(temp_name)),
      fd_(std::move(fd)) {}

// A write still pending on this object is discarded, its temporary unlinked, before it takes over
// other's state.
AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    dir_ = std::move(other.dir_);
    temp_name_ = std::move(other.temp_name_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

// An unnamed file has no name yet, so errors about it show the target path.
std::filesystem::path AtomicFile::pending_path() const {
  return temp_name_.empty() ? target_ : directory_of(target_) / temp_name_;
}

// An open fd_ marks a pending write; after commit or discard it is closed, so this does nothing
// then, and the destructor never unlinks a committed file. An unnamed file vanishes on close, so
// only a named temporary needs unlinking.
void AtomicFile::discard() {
  if (!fd_) return;
  fd_.reset();
  if (!temp_name_.empty()) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

// The directory is opened once and kept, so the temporary, the rename and the directory fsync all
// act on the same directory even if its path changes meanwhile.
Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target,
                                      const AtomicFileOptions& options) {
  if (!names_a_file(target)) {
    return std::unexpected(
        plain_error(Error::Kind::InvalidInput, "create", target, "target must name a file"));
  }
  auto dir = open_retry(directory_of(target), O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return create_in(std::move(*dir), target, options);
}

Result<AtomicFile> AtomicFile::create_in(UniqueFd dir, const std::filesystem::path& target,
                                         const AtomicFileOptions& options) {
  if (!names_a_file(target)) {
    return std::unexpected(
        plain_error(Error::Kind::InvalidInput, "create", target, "target must name a file"));
  }
  const std::string name = target.filename().native();
  const std::filesystem::path dir_path = directory_of(target);
  // Runs before creating the new temporary; only temporaries judged abandoned are removed.
  sweep_abandoned_temporaries(dir.get(), dir_path, name);

  std::string temp_name;
  int fd = -1;
  // An unnamed file is only of use when commit can name it through /proc.
  if (options.scheme == TempScheme::UnnamedFirst && ::access("/proc/self/fd", X_OK) == 0) {
    do {
      fd = ::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kPrivateFileMode);
    } while (fd < 0 && errno == EINTR);
    // Old kernels read O_TMPFILE as O_DIRECTORY (EISDIR); file systems
    // without it answer EOPNOTSUPP or EINVAL.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return std::unexpected(os_error("open", dir_path));
    }
  }
  // Runs when no unnamed file was made (other scheme, no /proc, or O_TMPFILE unsupported); an open
  // unnamed file skips it.
  for (int attempt = 0; fd < 0 && attempt < kTempNameAttempts; ++attempt) {
    temp_name = unique_temp_name(name);
    // O_EXCL never reuses an existing file, and O_NOFOLLOW refuses a symlink placed at that name.
    fd = ::openat(dir.get(), temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kPrivateFileMode);
    // EEXIST and EINTR both lead to another try with a fresh name, and each uses up one of the
    // attempts.
    if (fd < 0 && errno != EEXIST && errno != EINTR) {
      return std::unexpected(os_error("open", dir_path / temp_name));
    }
  }
  // After the last attempt the errno of that try is reported.
  if (fd < 0) return std::unexpected(os_error("open", dir_path / temp_name));

  // Built before fchmod so a failing fchmod can discard, which unlinks the named temporary.
  AtomicFile file(target, std::move(dir), std::move(temp_name), UniqueFd(fd));
  // The umask may have narrowed the mode; stores are exactly owner read/write.
  if (::fchmod(fd, kPrivateFileMode) != 0) {
    Error error = os_error("fchmod", file.pending_path());
    file.discard();
    return std::unexpected(std::move(error));
  }
  return file;
}

// A failed write discards the temporary, so later write and commit calls fail with InvalidInput.
Result<void> AtomicFile::write(std::string_view bytes) {
  if (!fd_) {
    return std::unexpected(plain_error(Error::Kind::InvalidInput, "write", pending_path(),
                                       "write is no longer pending"));
  }
  if (auto written = write_all(fd_.get(), bytes, pending_path()); !written) {
    discard();
    return written;
  }
  return {};
}

// Gives the O_TMPFILE file a sibling temporary name, so that commit can rename it over the target
// in one step; linking straight to the target would fail with EEXIST whenever the target exists.
Result<void> AtomicFile::link_unnamed() {
  const std::string proc_path = fmt::format("/proc/self/fd/{}", fd_.get());
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = unique_temp_name(target_.filename().native());
    // AT_SYMLINK_FOLLOW resolves the /proc entry to the open file itself rather than linking the
    // entry.
    int linked = ::linkat(AT_FDCWD, proc_path.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) {
      // No /proc after all: a process with CAP_DAC_READ_SEARCH can still
      // link the descriptor itself.
      linked = ::linkat(fd_.get(), "", dir_.get(), name.c_str(), AT_EMPTY_PATH);
    }
    if (linked == 0) {
      temp_name_ = std::move(name);
      return {};
    }
    if (errno != EEXIST) {
      return std::unexpected(Error::from_errno(
          "linkat",
          fmt::format("{} -> {}", target_.native(), (directory_of(target_) / name).native()),
          errno));
    }
  }
  // Every attempt found its name taken.
  return std::unexpected(Error::from_errno("linkat", target_.native(), EEXIST));
}

// The data is synced before the rename so the target never names unwritten data after a crash, and
// the directory is synced after it so the rename itself lasts.
Result<void> AtomicFile::commit() {
  if (!fd_) {
    return std::unexpected(plain_error(Error::Kind::InvalidInput, "commit", pending_path(),
                                       "write is no longer pending"));
  }
  if (auto synced = fsync_fd(fd_.get(), pending_path()); !synced) {
    discard();
    return synced;
  }
  // An unnamed file gets its name only now, after its data is on disk.
  if (temp_name_.empty()) {
    if (auto linked = link_unnamed(); !linked) {
      discard();
      return linked;
    }
  }
  // fd_ is released first, so a later discard cannot touch the consumed descriptor; from here on
  // failures unlink the temporary by hand. EINTR from close counts as closed.
  if (::close(fd_.release()) != 0 && errno != EINTR) {
    Error error = os_error("close", pending_path());
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    return std::unexpected(std::move(error));
  }
  // Both names are relative to the same directory descriptor, so the rename stays in one directory
  // and replaces the target in one step.
  if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), target_.filename().c_str()) != 0) {
    Error error = Error::from_errno(
        "rename", fmt::format("{} -> {}", pending_path().native(), target_.native()), errno);
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    return std::unexpected(std::move(error));
  }
  // A failure here leaves the new content in place; only its durability is unconfirmed.
  return fsync_fd(dir_.get(), directory_of(target_));
}

// On any early return the AtomicFile is destroyed, which discards its temporary.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicFileOptions& options) {
  auto file = AtomicFile::create(target, options);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

// Directories that already exist keep their mode; only those made by this call become 0700.
Result<void> create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  // Walk down from the first component so every directory we make gets 0700.
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), kPrivateDirMode) == 0) {
      // The umask may have narrowed the mode given to mkdir.
      if (::chmod(current.c_str(), kPrivateDirMode) != 0) {
        return std::unexpected(os_error("chmod", current));
      }
      continue;
    }
    // Example: for "a/b" where "a" is a regular file, mkdir of "a" fails with EEXIST, stat finds
    // no directory and ENOTDIR is reported; stat follows symlinks, so a link to a directory is
    // accepted.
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
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused
  // below. For a regular file the flag changes nothing.
  const int nofollow = follow == FollowSymlinks::No ? O_NOFOLLOW : 0;
  auto fd = open_retry(path, O_RDONLY | O_NONBLOCK | nofollow);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto st = regular_file_status(fd->get(), path);
  if (!st) return std::unexpected(std::move(st.error()));
  auto too_large = [&] {
    return plain_error(Error::Kind::TooLarge, "read", path,
                       fmt::format("file is larger than {} bytes", max_bytes));
  };
  // Refuses an oversized file before reading anything; with max_bytes 0 only an empty file can be
  // read.
  if (static_cast<std::uint64_t>(st->st_size) > max_bytes) return std::unexpected(too_large());

  std::string content;
  content.reserve(static_cast<std::size_t>(st->st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path));
    }
    // End of file returns what was read, so a file that shrank meanwhile yields shorter content
    // without error.
    if (n == 0) return content;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected(too_large());
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// Any stat failure, including a dangling symlink or EACCES, reads as not existing.
bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// lstat examines the link itself rather than what it points to.
bool is_symlink(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// access checks X_OK against the real user and group IDs.
bool is_executable_file(const std::filesystem::path& path) {
  return fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::uint64_t> file_size(const std::filesystem::path& path) {
  auto st = stat_path(path);
  if (!st) return std::unexpected(std::move(st.error()));
  return static_cast<std::uint64_t>(st->st_size);
}

Result<std::chrono::system_clock::time_point> modified_time(const std::filesystem::path& path) {
  auto st = stat_path(path);
  if (!st) return std::unexpected(std::move(st.error()));
  // Seconds plus nanoseconds, then truncated to the system clock's tick by duration_cast.
  auto since_epoch =
      std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

// A missing file counts as removed; remove_existing_file reports it as NotFound instead.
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
  // closedir closes the descriptor that DIR now holds, so UniqueFd must not close it as well.
  fd->release();  // now owned by dir

  std::vector<DirEntry> entries;
  for (;;) {
    // Cleared before each readdir: a null return with errno still 0 is the end of the listing,
    // with errno set it is a read error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems leave d_type unfilled; fstatat without following links finds the type, and
    // if it fails the entry becomes Other.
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
  // Saved before closedir can change errno.
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0)
    return std::unexpected(Error::from_errno("readdir", path.native(), read_errno));
  // Sorted by byte-wise name, so the order does not depend on how the file system stores entries.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// stat follows symlinks, so this identifies the link's target.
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

// The returned lock does not own `fd`; the caller keeps it open for as long as the lock is held.
// With LockWait::Try a held lock fails at once with WouldBlock.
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
  // Creates the lock file (0600) when missing; O_NOFOLLOW refuses a symlink at the path.
  auto fd = open_retry(path, O_RDWR | O_CREAT | O_NOFOLLOW, kPrivateFileMode);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto lock = lock_fd(fd->get(), mode, wait);
  if (!lock) {
    // lock_fd names the error "fd N"; the path is more useful to the reader.
    lock.error().path = path.native();
    return lock;
  }
  // The lock now owns the descriptor, so unlock closes it after releasing the lock.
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

// Safe to call twice: fd_ becomes -1 and owned_ empty; for a lock_fd lock the caller's descriptor
// stays open.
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
  // O_APPEND puts every write at the end of the file; O_NONBLOCK keeps a FIFO from blocking the
  // open, and the FIFO is then refused as not regular.
  auto fd = open_retry(path, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | nofollow, mode);
  if (!fd) return fd;
  if (auto st = regular_file_status(fd->get(), path); !st) return std::unexpected(st.error());
  return fd;
}

Result<FdStatus> status_of_fd(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error("fstat", path));
  return FdStatus{.size = static_cast<std::uint64_t>(st.st_size),
                  .link_count = static_cast<std::uint64_t>(st.st_nlink),
                  .identity = FileIdentity{.device = st.st_dev, .inode = st.st_ino}};
}

// Loops until every byte is written, since write may accept only part of the buffer.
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

// pread leaves the descriptor's offset alone; reaching end of file before `count` bytes fails with
// "short read".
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

// rename replaces an existing `to`; the error shows both paths as "from -> to".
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
  // With FollowSymlinks::No a symlink is reported as Symlink, with its own size and owner.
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
          std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)),
      .owner = st.st_uid,
      .permissions = static_cast<std::uint32_t>(st.st_mode & 07777)};
}

// An unset HOME gives "/root"; a HOME set to an empty string is returned as it is.
std::string home_directory() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string("/root");
}

}  // namespace quelt::fs
