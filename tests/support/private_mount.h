#pragma once
// Directories of a test that the system refuses to fill or change, for
// tests of what the program says when a save fails: a tmpfs of a few
// kilobytes (a full disk), a directory that cannot be written (a read-only
// home), and a directory of the test's put back inside such a place so
// that only the rest of it is full; and /proc replaced, for tests of what
// a program says when it cannot see processes; and a file system whose
// look-ups never answer.
//
// Mounts need root. They are made in a mount namespace of the calling
// thread's own (entered once per thread, with propagation to the machine's
// namespace off), so the machine's mount table never sees them and they
// vanish with the test process however it ends. Programs the thread starts
// afterwards, and threads it creates, share that namespace; threads created
// earlier do not see the mounts. Each object undoes its mount (lazily, so a
// process still inside cannot keep it) on every exit path; destroy it
// before the directory it sits on.

#include <cstdint>
#include <filesystem>
#include <string>

namespace quelt::testing {

// Why the mounts below cannot be made here (not root, no mount namespace),
// or empty when they can: the text for GTEST_SKIP.
std::string private_mounts_unavailable();

// A tmpfs of `bytes` over `dir` (a test's own directory), holding copies of
// what `dir` held, so a program finds its files and then a full disk.
class SmallTmpfs {
 public:
  SmallTmpfs(std::filesystem::path dir, std::uint64_t bytes);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  // Empty once mounted, else why not.
  const std::string& failure() const { return failure_; }
  // Writes a file in it until the tmpfs is full; false when it never was.
  bool fill();

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string failure_;
};

// `from` mounted over `onto` (both a test's own directories) for the
// object's life.
class BindMount {
 public:
  BindMount(const std::filesystem::path& from, std::filesystem::path onto);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  // Empty once mounted, else why not.
  const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path onto_;
  bool mounted_ = false;
  std::string failure_;
};

// `dir` (a test's own directory) refusing every new file and change for the
// object's life, its files still readable: a read-only bind mount of itself
// when the test runs as root (root writes through any mode bits), else its
// write bits taken away and given back at the end.
class UnwritableDir {
 public:
  explicit UnwritableDir(std::filesystem::path dir);
  ~UnwritableDir();
  UnwritableDir(const UnwritableDir&) = delete;
  UnwritableDir& operator=(const UnwritableDir&) = delete;

  // The system's words for a write refused in it ("Read-only file system",
  // "Permission denied"); empty when the directory could not be made
  // unwritable (the test then fails).
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::filesystem::perms restored_{};
  std::string reason_;
};

// /proc as another machine shows it, for the object's life: a proc of its
// own mounted hidepid=2 (a common hardening: an account sees none of
// another account's processes, and signal 0 to one answers EPERM), or an
// empty directory that only root may list (no process table at all).
enum class ProcView { OtherAccountsHidden, Unlistable };
class ReplacedProc {
 public:
  explicit ReplacedProc(ProcView view);
  ~ReplacedProc();
  ReplacedProc(const ReplacedProc&) = delete;
  ReplacedProc& operator=(const ReplacedProc&) = delete;

  // Empty once mounted, else why not: the text for GTEST_SKIP.
  const std::string& failure() const { return failure_; }

 private:
  bool mounted_ = false;
  std::string failure_;
};

// A FUSE file system over `dir` (a test's own, empty directory) that never
// answers, as a FUSE daemon that hangs or a hard NFS mount that lost its
// server: no daemon reads its device, so every look-up at or below `dir`
// waits until the object ends. The test itself must never look at `dir`
// or below while it is mounted. The end aborts the connection (closing the
// device), which gives every waiting caller an error, then unmounts.
class UnansweredFuse {
 public:
  explicit UnansweredFuse(std::filesystem::path dir);
  ~UnansweredFuse();
  UnansweredFuse(const UnansweredFuse&) = delete;
  UnansweredFuse& operator=(const UnansweredFuse&) = delete;

  // Empty once mounted, else why not: the text for GTEST_SKIP.
  const std::string& failure() const { return failure_; }

 private:
  std::filesystem::path dir_;
  int device_ = -1;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace quelt::testing
