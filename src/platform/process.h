#pragma once
// Child processes: one spawn helper (an argument vector, never a shell
// string), the Child handle that owns a running process and its pipes, a
// run-to-completion helper, and signals to PIDs read from elsewhere.
//
// The child gets only its three standard streams: every other descriptor is
// close-on-exec. Its signal mask is cleared and SIGPIPE is back at the default
// action, whatever this process set. Writing to a child's stdin never raises
// SIGPIPE in this process; a closed reader shows up as Kind::BrokenPipe.
//
// Thread-safety: free functions may be called from any thread. A Child is
// used by one thread at a time; its PipeReaders may be taken and read on
// other threads.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace quelt::process {

struct Error {
  enum class Kind {
    NotFound,          // program missing (ENOENT, not on PATH)
    PermissionDenied,  // EACCES, EPERM
    NoSuchProcess,     // ESRCH: the PID names no process
    BrokenPipe,        // EPIPE: the child closed its stdin
    TimedOut,          // a deadline passed
    InvalidInput,      // a refused argument (empty argv, NUL byte, PID out of range)
    Other,
  };

  Kind kind = Kind::Other;
  std::string call{};    // "execve", "chdir", "write", "kill", "run", ...
  std::string path{};    // program, directory or PID the call was about
  int code = 0;          // errno, 0 when the error did not come from the system
  std::string detail{};  // text used instead of strerror(code) when code is 0

  // "execve /no/such: No such file or directory"; "spawn frob: not found in PATH".
  std::string message() const;

  static Error from_errno(std::string_view call, std::string_view path, int code);
};

template <typename T>
using Result = std::expected<T, Error>;

// How a child ended.
class ExitStatus {
 public:
  // From a waitpid(2) status word.
  static ExitStatus from_wait_status(int status) { return ExitStatus(status); }

  // The exit code when the child exited; empty when a signal ended it.
  std::optional<int> code() const;
  // The signal that ended the child; empty when it exited.
  std::optional<int> signal() const;
  // Exited with code 0.
  bool success() const { return code() == 0; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw_;
};

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind {
    Inherit,     // this process's own stream
    Null,        // /dev/null
    Pipe,        // a pipe to this process (Child::write_stdin / take_stdout / take_stderr)
    AppendFile,  // `file`, opened for appending, created 0600 when missing (stdout/stderr
                 // only); a symlink there is refused (ELOOP), never followed
  };
  Kind kind = Kind::Inherit;
  std::filesystem::path file{};

  static Stdio inherit() { return {}; }
  static Stdio null() { return {.kind = Kind::Null}; }
  static Stdio pipe() { return {.kind = Kind::Pipe}; }
  static Stdio append_to(std::filesystem::path path) {
    return {.kind = Kind::AppendFile, .file = std::move(path)};
  }
};

enum class Session {
  Inherit,  // stay in this process's session (a terminal's Ctrl-C reaches the child)
  New,      // setsid() before exec: the child leads a session of its own
};

struct SpawnOptions {
  Stdio stdin_mode{};
  Stdio stdout_mode{};
  Stdio stderr_mode{};
  Session session = Session::Inherit;
  // setgid() in the child before exec when set.
  std::optional<std::uint32_t> gid{};
  // The child's environment is this process's, minus `env_remove`, plus (and
  // overridden by) `env_set`. Lookup of a bare argv[0] uses the PATH of that
  // resulting environment.
  std::vector<std::pair<std::string, std::string>> env_set{};
  std::vector<std::string> env_remove{};
  // Working directory of the child; empty: this process's.
  std::filesystem::path working_dir{};
};

// The reading end of one of the child's output pipes. Move-only; may be
// moved to another thread.
class PipeReader {
 public:
  explicit PipeReader(fs::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line with its "\n", or at most `max_bytes` bytes when no "\n"
  // comes within them (the rest of that line is returned by later calls), or
  // the unterminated remainder at end of stream. Empty at end of stream.
  [[nodiscard]] Result<std::optional<std::string>> read_line(std::size_t max_bytes = 65536);
  // Everything up to end of stream.
  [[nodiscard]] Result<std::string> read_to_end();
  // Appends what one read(2) gives to `out`; returns the byte count, 0 at end
  // of stream. Blocks only when nothing is buffered and poll(2) on fd() has
  // not reported the descriptor readable.
  [[nodiscard]] Result<std::size_t> read_some(std::string& out);
  // The descriptor, for poll(2). Owned by this reader.
  int fd() const { return fd_.get(); }

 private:
  [[nodiscard]] Result<std::size_t> fill();

  fs::UniqueFd fd_;
  std::string buffer_;  // bytes read but not yet returned
  bool eof_ = false;
};

class Child;

// Starts argv[0] with arguments argv[1..]. A bare argv[0] (no '/') is looked
// up on the child's PATH (see SpawnOptions); "/bin:/usr/bin" when it has none.
// Returns once the child has executed the program; a failure before that
// (program missing, chdir, setgid, ...) is returned here and the child reaped.
[[nodiscard]] Result<Child> spawn(const std::vector<std::string>& argv,
                                  const SpawnOptions& options = {});

// A running (or finished, not yet reaped) child. Move-only. Destroying a
// Child that was neither reaped (wait, wait_for, try_wait) nor detached sends
// SIGKILL and reaps it, so no child outlives its handle by accident.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's stdin, then closes it (also on
  // failure). With a timeout, a write still blocked when it passes fails
  // with Kind::TimedOut. Kind::InvalidInput when stdin is not a pipe or was
  // already closed.
  [[nodiscard]] Result<void> write_stdin(
      std::string_view bytes, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Closes stdin without writing, so the child sees end of input.
  void close_stdin() { stdin_.reset(); }

  // Hands over the output pipes (empty when not piped or already taken).
  // Reading one stream to its end while the child fills the other pipe can
  // deadlock; read both from two threads, or use run().
  std::optional<PipeReader> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<PipeReader> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Sends `signal`. A child already reaped is not signalled (its PID may
  // belong to another process by now) and this succeeds.
  [[nodiscard]] Result<void> kill(int signal);
  // Waits for the child to end and reaps it. Once reaped, returns the same
  // status again.
  [[nodiscard]] Result<ExitStatus> wait();
  // As wait(), giving up after `timeout`: empty when the child still runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Reaps the child when it has ended; empty when it still runs.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();

  // The destructor then leaves the child running (and unreaped).
  void detach() { detached_ = true; }

 private:
  friend Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  explicit Child(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;                    // -1 in a moved-from Child
  std::optional<ExitStatus> status_;  // set once reaped
  bool detached_ = false;
  fs::UniqueFd stdin_;  // write end, non-blocking; empty unless piped
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

struct Output {
  ExitStatus status;
  std::string out{};
  std::string err{};
};

// Spawns, closes stdin (when piped), collects stdout and stderr (always
// piped, whatever `options` say) to their end and waits. Each stream keeps
// its first `max_output_bytes` bytes; the rest is read and dropped, so the
// child never blocks on a full pipe and memory stays bounded. When `timeout`
// passes first, the child is killed (SIGKILL) and reaped and the result is
// Kind::TimedOut; a descendant that keeps the output pipes open counts as
// still running.
[[nodiscard]] Result<Output> run(const std::vector<std::string>& argv, const SpawnOptions& options,
                                 std::chrono::milliseconds timeout,
                                 std::size_t max_output_bytes = SIZE_MAX);

// Sends `signal` (0 tests existence) to a PID that came from outside (a file,
// another program's output). Refuses, with Kind::InvalidInput, any PID outside
// 2..2147483647, so 0, 1, -1 and negative process groups are never signalled.
// A missing process is Kind::NoSuchProcess; one we may not signal,
// Kind::PermissionDenied (it exists).
[[nodiscard]] Result<void> signal_pid(std::int64_t pid, int signal);

// As signal_pid, for a process judged to be the one meant: `still_meant` is
// asked once the process holding `pid` is pinned by a pidfd (pidfd_open(2)),
// and the signal goes through that pidfd, which keeps naming the pinned
// process. A process that takes the PID after the judgement is therefore
// never signalled: the pinned one is found gone (Kind::NoSuchProcess)
// instead. Where pidfds are refused (pidfd_open(2) or pidfd_send_signal(2)
// failing otherwise than for a missing process: a kernel without them, a
// seccomp filter that does not know them), the judgement is made right
// before kill(2). Kind::NoSuchProcess, nothing sent, when `still_meant`
// says no. `held`, when given, receives the pidfd the signal went through
// (for wait_for_any_end); it stays empty where the signal went out by
// kill(2) or none went out.
[[nodiscard]] Result<void> signal_judged_pid(std::int64_t pid, int signal,
                                             const std::function<bool()>& still_meant,
                                             fs::UniqueFd* held = nullptr);

// Waits until one of the processes pinned by `pidfds` (as signal_judged_pid
// gives them) has ended, at most `limit`: true when one has (a pidfd reads
// ready once its process has ended, reaped or not), false when the limit
// passed first or the wait failed. None to wait for: false at once.
[[nodiscard]] bool wait_for_any_end(std::span<const fs::UniqueFd> pidfds,
                                    std::chrono::milliseconds limit);

// geteuid(). Code that decides by privilege takes this as an injectable
// function so tests can pretend to be root or not.
std::uint32_t effective_uid();

// getuid(): the account this program acts for. Processes found by pattern
// are limited to it, so another account's programs are never signalled.
std::uint32_t real_uid();

// "{dir}/{name}" for each entry of `path_env` (a ':'-separated PATH value),
// in order. Empty entries are skipped (they would mean the current
// directory). Empty when `name` is empty or contains '/'.
std::vector<std::filesystem::path> path_candidates(std::string_view name,
                                                   std::string_view path_env);

// The first of path_candidates that is a regular file we may execute.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_env);

}  // namespace quelt::process
