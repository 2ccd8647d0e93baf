/*
 * Makes test mounts inside a private mount namespace of each thread's own. Every class first asks
 * private_namespace_failure, which on a thread's first call unshares the mount namespace and makes
 * / recursively private, and it records any reason given. SmallTmpfs copies the directory aside,
 * mounts a sized tmpfs with the old owner and mode, and copies the content back. UnwritableDir
 * removes write bits when not run as root. Each mounting class sets mounted_ only after its mount
 * succeeds, so its destructor lazily unmounts only what it made.
 */
#include "support/private_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace quelt::testing {
namespace {

namespace stdfs = std::filesystem;

std::string system_failure(std::string_view call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// Empty once the calling thread is in a mount namespace of its own whose
// mounts do not reach the machine's; else why it is not.
const std::string& private_namespace_failure() {
  // thread_local runs the unshare once per thread and keeps its outcome, since unshare moves only
  // the calling thread and a second call would create yet another namespace.
  thread_local const std::string failure = []() -> std::string {
    if (::geteuid() != 0) return "mounting needs root";
    if (::unshare(CLONE_NEWNS) != 0) return system_failure("unshare(CLONE_NEWNS)");
    // A shared root would carry every mount back to the machine.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return system_failure("making / private");
    }
    return {};
  }();
  return failure;
}

// A sibling of `dir` to hold its content while the mount goes on.
stdfs::path holding_place(const stdfs::path& dir) {
  // E.g. /tmp/t/home gives /tmp/t/home.held.
  return dir.parent_path() / (dir.filename().string() + ".held");
}

std::string copy_all(const stdfs::path& from, const stdfs::path& to) {
  std::error_code error;
  // copy_symlinks copies links as links, not the files they point to.
  stdfs::copy(from, to, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks, error);
  return error ? "copying " + from.string() + ": " + error.message() : std::string();
}

// Before Linux 5.8 every proc of a PID namespace shares one set of
// options: a hidepid mount would change the machine's own /proc.
bool proc_instances_of_their_own() {
  utsname names{};
  int major = 0;
  int minor = 0;
  // The release string begins with major.minor: "5.15.0-generic" parses to 5 and 15 and passes,
  // while "5.4.0" fails.
  return ::uname(&names) == 0 && std::sscanf(names.release, "%d.%d", &major, &minor) == 2 &&
         (major > 5 || (major == 5 && minor >= 8));
}

}  // namespace

std::string private_mounts_unavailable() { return private_namespace_failure(); }

SmallTmpfs::SmallTmpfs(std::filesystem::path dir, std::uint64_t bytes) : dir_(std::move(dir)) {
  failure_ = private_namespace_failure();
  if (!failure_.empty()) return;
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    failure_ = system_failure("stat " + dir_.string());
    return;
  }
  const stdfs::path held = holding_place(dir_);
  std::error_code ignored;
  // An already existing holding place is not an error; any real problem shows up when copying into
  // it.
  stdfs::create_directory(held, ignored);
  // The content is copied aside first because the tmpfs hides what dir_ held.
  if (failure_ = copy_all(dir_, held); !failure_.empty()) return;
  // The directory's owner and mode stay; tmpfs takes the mode in octal.
  char mode[8];
  // Mode bits 0755 print as "755"; the 07777 mask keeps the setuid, setgid and sticky bits as
  // well.
  std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=" + mode +
                              ",uid=" + std::to_string(st.st_uid) +
                              ",gid=" + std::to_string(st.st_gid);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    failure_ = system_failure("mount tmpfs on " + dir_.string());
  } else {
    mounted_ = true;
    // Once the tmpfs is up, a failed copy back (for instance when bytes is too small for the
    // content) sets failure_ but leaves mounted_ true, so the destructor still unmounts.
    failure_ = copy_all(held, dir_);
  }
  // The holding place is removed once the mount has been tried, whether it succeeded or not.
  stdfs::remove_all(held, ignored);
}

SmallTmpfs::~SmallTmpfs() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool SmallTmpfs::fill() {
  const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A file that cannot even be created because the disk is already full counts as full.
  if (fd < 0) return errno == ENOSPC;
  const std::string chunk(4096, 'x');
  bool full = false;
  while (true) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Only ENOSPC means full; a zero write or any other error returns false.
    full = n < 0 && errno == ENOSPC;
    break;
  }
  ::close(fd);
  return full;
}

BindMount::BindMount(const std::filesystem::path& from, std::filesystem::path onto)
    : onto_(std::move(onto)) {
  failure_ = private_namespace_failure();
  if (!failure_.empty()) return;
  if (::mount(from.c_str(), onto_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    failure_ = system_failure("bind " + from.string() + " on " + onto_.string());
    return;
  }
  mounted_ = true;
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(onto_.c_str(), MNT_DETACH);
}

UnwritableDir::UnwritableDir(std::filesystem::path dir) : dir_(std::move(dir)) {
  if (::geteuid() != 0) {
    std::error_code error;
    // The current permissions are kept so that the destructor can put them back.
    restored_ = stdfs::status(dir_, error).permissions();
    if (error) return;
    stdfs::permissions(dir_,
                       restored_ & ~stdfs::perms::owner_write & ~stdfs::perms::group_write &
                           ~stdfs::perms::others_write,
                       error);
    // reason_ is set only when the bits were removed, and the destructor restores them only in
    // that case.
    if (!error) reason_ = std::strerror(EACCES);
    return;
  }
  if (!private_namespace_failure().empty()) return;
  // Binding dir_ onto itself gives it a mount of its own, which can be made read-only without
  // touching the file system beneath.
  if (::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
  mounted_ = true;
  // A bind mount ignores MS_RDONLY when it is created, so read-only takes this second, remounting
  // call.
  if (::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
    reason_ = std::strerror(EROFS);
  }
}

UnwritableDir::~UnwritableDir() {
  if (mounted_) {
    ::umount2(dir_.c_str(), MNT_DETACH);
  } else if (!reason_.empty()) {
    std::error_code ignored;
    stdfs::permissions(dir_, restored_, ignored);
  }
}

ReplacedProc::ReplacedProc(ProcView view) {
  failure_ = private_namespace_failure();
  if (!failure_.empty()) return;
  const bool hidden = view == ProcView::OtherAccountsHidden;
  if (hidden && !proc_instances_of_their_own()) {
    failure_ = "a proc of its own needs Linux 5.8 or later";
    return;
  }
  if (hidden ? ::mount("proc", "/proc", "proc", 0, "hidepid=2") != 0
             : ::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0700") != 0) {
    failure_ = system_failure(hidden ? "mount proc hidepid=2 on /proc" : "mount tmpfs on /proc");
    return;
  }
  mounted_ = true;
}

ReplacedProc::~ReplacedProc() {
  if (mounted_) ::umount2("/proc", MNT_DETACH);
}

UnansweredFuse::UnansweredFuse(std::filesystem::path dir) : dir_(std::move(dir)) {
  failure_ = private_namespace_failure();
  if (!failure_.empty()) return;
  device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device_ < 0) {
    failure_ = system_failure("open /dev/fuse");
    return;
  }
  const std::string options =
      "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("quelt-unanswered", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
      0) {
    failure_ = system_failure("mount fuse on " + dir_.string());
    return;
  }
  mounted_ = true;
}

UnansweredFuse::~UnansweredFuse() {
  if (device_ >= 0) ::close(device_);
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace quelt::testing
