#pragma once
// Files and directories: the one store writer every store and cache goes
// through (AtomicFile), the one reader of stores and caches (read_file),
// private directory creation, advisory locks, inode identity and a few small
// queries. Every call translates errno once, with the failing call and path
// in the error, and retries EINTR itself.
//
// Nothing here keeps process-wide state beyond the counter in temporary
// names; all functions are thread-safe in the sense the underlying system
// calls are.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::fs {

struct Error {
  enum class Kind {
    NotFound,          // ENOENT
    PermissionDenied,  // EACCES, EPERM
    AlreadyExists,     // EEXIST
    IsSymlink,         // ELOOP from O_NOFOLLOW: a symlink where a file was expected
    WouldBlock,        // a lock asked for without waiting is held elsewhere
    TooLarge,          // a file over the caller's size cap
    NotRegularFile,    // a FIFO, device, socket or directory where a file was expected
    InvalidInput,      // a bad argument (e.g. a store target that names no file)
    Other,
  };

  Kind kind = Kind::Other;
  std::string call{};    // the failing call, e.g. "open", "rename"
  std::string path{};    // the path it was made on (empty for a bare descriptor)
  int code = 0;          // errno, 0 when the error did not come from the system
  std::string detail{};  // text used instead of strerror(code) when code is 0

  // "open /a/b.tmp.42: File exists"; "read /a/b: file is larger than 1024 bytes".
  std::string message() const;
  // The reason alone, as the system words it: "No space left on device".
  std::string reason() const;

  // Classifies errno into a Kind.
  static Error from_errno(std::string_view call, std::string_view path, int code);
};

template <typename T>
using Result = std::expected<T, Error>;

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where an AtomicFile keeps the pending content.
enum class TempScheme {
  // An unnamed O_TMPFILE file in the target's directory, given a name only
  // for the instant between commit's link and rename; where the file system
  // refuses unnamed files, a named sibling as under Named.
  UnnamedFirst,
  // Always a named sibling "{target name}.tmp.{pid}.{counter}.{16 hex}".
  Named,
};

struct AtomicFileOptions {
  TempScheme scheme = TempScheme::UnnamedFirst;
};

// An all-or-nothing replacement of one file. create() makes the temporary
// (mode 0600; a named one with O_CREAT|O_EXCL|O_NOFOLLOW, so it never opens
// an existing file or follows a symlink); write() appends to it; commit()
// fsyncs it, links an unnamed one to a fresh unique name, renames it over
// the target and fsyncs the directory. Until commit() succeeds the target is
// untouched. Destroying an uncommitted AtomicFile, or any failure in
// write()/commit(), removes the temporary. After a failed write() or
// commit() the object is spent: further calls fail.
//
// Every temporary name is unique (process id, a process-wide counter and
// random bytes), so two writers of one target, in one process or several,
// never share one; the last rename wins. A writer killed before its rename
// leaves nothing while its temporary is unnamed (all but the instant between
// commit's link and rename), and a named temporary otherwise. Such
// leftovers never block a save, and create() removes the target's sibling
// temporaries "{name}.tmp.{pid}.{counter}.{hex}" and "{name}.tmp.{pid}"
// whose process is gone (and the latter form with this process's own id,
// which this writer never makes).
//
// A directory fsync failure after the rename is reported as an error although
// the target then already holds the new content.
class AtomicFile {
 public:
  [[nodiscard]] static Result<AtomicFile> create(const std::filesystem::path& target,
                                                 const AtomicFileOptions& options = {});
  // As create(), in the directory `dir` holds open (`target` names the file
  // in it, and is the path error texts show): every later step works through
  // that descriptor, so a caller that checked the directory it opened never
  // writes into another one swapped in at the path meanwhile.
  [[nodiscard]] static Result<AtomicFile> create_in(UniqueFd dir,
                                                    const std::filesystem::path& target,
                                                    const AtomicFileOptions& options = {});

  AtomicFile(AtomicFile&& other) noexcept = default;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  [[nodiscard]] Result<void> write(std::string_view bytes);
  [[nodiscard]] Result<void> commit();

  const std::filesystem::path& target() const { return target_; }
  // The pending file's descriptor (open for reading and writing) while the
  // write is pending, else -1: a caller may read back what it wrote (with
  // pread, or after an lseek that the next write() would then start from).
  int fd() const { return fd_.get(); }

 private:
  AtomicFile(std::filesystem::path target, UniqueFd dir, std::string temp_name, UniqueFd fd);
  // The temporary's path for error texts: the named temporary, or the
  // target while the content is unnamed.
  std::filesystem::path pending_path() const;
  // Gives the unnamed content a unique name in the directory.
  Result<void> link_unnamed();
  // Closes and removes the temporary file, if still ours.
  void discard();

  std::filesystem::path target_;
  UniqueFd dir_;           // the target's directory, for every *at call
  std::string temp_name_;  // the temporary's name in dir_; empty while unnamed
  UniqueFd fd_;  // open while the write is pending; empty once committed or discarded
};

// create + write + commit in one call.
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& target,
                                             std::string_view bytes,
                                             const AtomicFileOptions& options = {});

// Creates `path` and its missing parents with mode 0700 (exactly, whatever the
// umask). Existing directories are left as they are. An existing component
// that is not a directory is an error.
[[nodiscard]] Result<void> create_private_dirs(const std::filesystem::path& path);

enum class FollowSymlinks { Yes, No };

// Whole content of a regular file, the one reader of stores and caches.
// Anything else at the path (a FIFO, a device, a directory) gives
// Kind::NotRegularFile at once, without waiting for a writer; a file larger
// than `max_bytes` gives Kind::TooLarge. With FollowSymlinks::No a symlink at
// the path itself fails with Kind::IsSymlink (checked on the one open
// descriptor, no window between check and read).
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path,
                                            std::size_t max_bytes,
                                            FollowSymlinks follow = FollowSymlinks::Yes);

// True when the path names something (symlinks followed; a dangling one is
// false). Errors count as false.
bool exists(const std::filesystem::path& path);
// True when the path itself is a symlink (not followed). Errors count as false.
bool is_symlink(const std::filesystem::path& path);
// True when the path names a regular file (symlinks followed). Errors count
// as false.
bool is_regular_file(const std::filesystem::path& path);
// True when the path names a regular file (symlinks followed) that this
// process may execute. Errors count as false.
bool is_executable_file(const std::filesystem::path& path);

// Size in bytes and last modification time (symlinks followed).
[[nodiscard]] Result<std::uint64_t> file_size(const std::filesystem::path& path);
[[nodiscard]] Result<std::chrono::system_clock::time_point> modified_time(
    const std::filesystem::path& path);

// Removes a file (or symlink, not its target). A missing file is success.
[[nodiscard]] Result<void> remove_file(const std::filesystem::path& path);

// Removes a file (or symlink, not its target); unlike remove_file, a file
// that is already gone is an error (Kind::NotFound).
[[nodiscard]] Result<void> remove_existing_file(const std::filesystem::path& path);

struct DirEntry {
  enum class Type { File, Directory, Symlink, Other };
  std::string name;         // the entry's name alone, never "." or ".."
  Type type = Type::Other;  // of the entry itself (a symlink is not followed)
};
// Entries of a directory, sorted by name.
[[nodiscard]] Result<std::vector<DirEntry>> list_directory(const std::filesystem::path& path);

// Device and inode: two paths or descriptors with equal identities name the
// same file (used to tell whether a path still names the file held open).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// Of the file a path names (symlinks followed).
[[nodiscard]] Result<FileIdentity> identity_of(const std::filesystem::path& path);
// Of the file an open descriptor refers to.
[[nodiscard]] Result<FileIdentity> identity_of_fd(int fd);

enum class LockMode { Exclusive, Shared };
enum class LockWait { Block, Try };

// An advisory flock(2) lock, released on destruction. flock locks belong to
// an open file description: two descriptors opened separately exclude each
// other even inside one process; a descriptor and its dup share the lock.
// A blocking wait has no time limit. Move-only.
class FileLock {
 public:
  // Locks a descriptor that the caller keeps open for the life of the lock.
  [[nodiscard]] static Result<FileLock> lock_fd(int fd, LockMode mode,
                                                LockWait wait = LockWait::Block);
  // Opens `path` (created 0600 when missing; a symlink is refused) and locks
  // it; the lock owns that descriptor and closes it after unlocking.
  [[nodiscard]] static Result<FileLock> lock_path(const std::filesystem::path& path, LockMode mode,
                                                  LockWait wait = LockWait::Block);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { unlock(); }

  // Releases the lock now (then closes an owned descriptor). Idempotent.
  void unlock();

 private:
  FileLock(int fd, UniqueFd owned) : fd_(fd), owned_(std::move(owned)) {}

  int fd_ = -1;     // the locked descriptor; -1 once released
  UniqueFd owned_;  // set when lock_path opened the descriptor
};

// ---- Files that several processes append to (the log files).

// Opens `path` for reading and appending (O_RDWR|O_APPEND), creating it with
// `mode` (narrowed by the umask) when missing. Every write through the
// descriptor lands at the end of the file, whatever the file position.
// Anything but a regular file is refused (Kind::NotRegularFile), and with
// FollowSymlinks::No (the default) so is a symlink at `path`
// (Kind::IsSymlink): lines never go where a link points.
[[nodiscard]] Result<UniqueFd> open_for_append(const std::filesystem::path& path, mode_t mode,
                                               FollowSymlinks follow = FollowSymlinks::No);

// What fstat(2) says of an open file.
struct FdStatus {
  std::uint64_t size = 0;
  // 0 once every name of the file has been removed while it stays open.
  std::uint64_t link_count = 0;
  FileIdentity identity;
};
// `path` names the file in errors only.
[[nodiscard]] Result<FdStatus> status_of_fd(int fd, const std::filesystem::path& path);

// Writes all of `bytes`, continuing after short writes and EINTR. `path`
// names the file in errors only.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes,
                                     const std::filesystem::path& path);

// Reads exactly `count` bytes at `offset` without moving the file position.
// A file that ends first fails with Kind::Other, detail "short read".
[[nodiscard]] Result<std::string> read_exact_at(int fd, std::size_t count, std::uint64_t offset,
                                                const std::filesystem::path& path);

// rename(2): `to` is replaced when it exists.
[[nodiscard]] Result<void> rename_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Type, size and last modification time of what a path names: stat(2) with
// FollowSymlinks::Yes, lstat(2) with No (a symlink is then Type::Symlink).
struct PathStatus {
  DirEntry::Type type = DirEntry::Type::Other;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
  std::uint32_t owner = 0;        // the owning user id
  std::uint32_t permissions = 0;  // the mode's permission bits (07777)
};
[[nodiscard]] Result<PathStatus> path_status(const std::filesystem::path& path,
                                             FollowSymlinks follow);

// The user's home directory: $HOME when set (even when empty), else "/root".
std::string home_directory();

}  // namespace quelt::fs
