/*
 * Starts child processes with vfork and execve and supervises them. spawn checks argv and the
 * environment, resolves the program through the child's PATH, prepares each standard stream,
 * blocks all signals and vforks; the child redirects, changes session, group and directory, resets
 * signals and execs, writing a ChildFailure record to a close-on-exec report pipe if a step fails,
 * which the parent reads to tell failure from a started program. Child owns the pid and our pipe
 * ends, reaps through waitpid and kills and reaps an unfinished, undetached child when destroyed.
 * run polls both output pipes under one deadline; signal_judged_pid pins a pid with a pidfd before
 * the caller's check.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

extern char** environ;

namespace quelt::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// For failures with no errno: code 0 makes message() print detail instead of strerror.
Error plain_error(Error::Kind kind, std::string_view call, std::string_view path,
                  std::string detail) {
  return Error{.kind = kind,
               .call = std::string(call),
               .path = std::string(path),
               .code = 0,
               .detail = std::move(detail)};
}

// Steps of the child between fork and exec; the child reports the failing one.
enum class ChildStep : int { Dup2, Setsid, Setgid, Chdir, Execve };

// Raw record sent over the report pipe: step is a ChildStep as int, error the errno seen at that
// step; the parent needs all sizeof bytes to trust it.
struct ChildFailure {
  int step;
  int error;
};

// Milliseconds left until `deadline` for poll(2), rounded up, at least 0.
int poll_timeout(Clock::time_point deadline) {
  // Rounding up keeps poll from waking early and spinning: 0.4 ms left gives 1, not 0; a past
  // deadline clamps to 0 and a huge one to INT_MAX.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// Child-side descriptors must not sit at 0..2, or setting up one stream in
// the child could overwrite the source of another.
Result<fs::UniqueFd> above_stdio(fs::UniqueFd fd) {
  // F_DUPFD_CLOEXEC takes the lowest free number from 3 up, so a file opened at 1 because our
  // stdout was closed gets a copy at 3 or above.
  if (fd.get() > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(Error::from_errno("fcntl", "", errno));
  return fs::UniqueFd(moved);
}

struct PipeEnds {
  fs::UniqueFd read;
  fs::UniqueFd write;
};

Result<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("pipe2", "", errno));
  return PipeEnds{fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
}

Result<fs::UniqueFd> open_for_child(const std::filesystem::path& path, int flags) {
  for (;;) {
    // O_NOCTTY stops a terminal opened here from becoming our controlling terminal; the 0600 mode
    // only matters when O_CREAT is passed.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) return fs::UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(Error::from_errno("open", path.native(), errno));
  }
}

// The child's end of one stream (empty for Inherit) and, for a pipe, ours.
struct StreamSetup {
  fs::UniqueFd child_end;
  fs::UniqueFd parent_end;
};

// is_input picks the pipe end: the child reads stdin from the read end and writes stdout or stderr
// to the write end, and we keep the other.
Result<StreamSetup> setup_stream(const Stdio& stdio, bool is_input) {
  StreamSetup setup;
  switch (stdio.kind) {
    case Stdio::Kind::Inherit:
      return setup;
    case Stdio::Kind::Null: {
      // Read-write so the same open works whether the child reads or writes the stream.
      auto fd = open_for_child("/dev/null", O_RDWR);
      if (!fd) return std::unexpected(std::move(fd.error()));
      setup.child_end = std::move(*fd);
      break;
    }
    case Stdio::Kind::AppendFile: {
      if (is_input) {
        return std::unexpected(plain_error(Error::Kind::InvalidInput, "spawn", stdio.file.native(),
                                           "stdin cannot append to a file"));
      }
      // O_NOFOLLOW makes open fail when the file's own name is a symbolic link, instead of
      // appending to whatever it points at.
      auto fd = open_for_child(stdio.file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW);
      if (!fd) return std::unexpected(std::move(fd.error()));
      setup.child_end = std::move(*fd);
      break;
    }
    case Stdio::Kind::Pipe: {
      auto ends = make_pipe();
      if (!ends) return std::unexpected(std::move(ends.error()));
      setup.child_end = std::move(is_input ? ends->read : ends->write);
      setup.parent_end = std::move(is_input ? ends->write : ends->read);
      break;
    }
  }
  // Every kind but Inherit, which returned above, reaches this move.
  auto high = above_stdio(std::move(setup.child_end));
  if (!high) return std::unexpected(std::move(high.error()));
  setup.child_end = std::move(*high);
  return setup;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment as "NAME=value" entries.
Result<std::vector<std::string>> child_environment(const SpawnOptions& options) {
  for (const auto& [name, value] : options.env_set) {
    // A name must be non-empty and free of '=' and NUL, a value free of NUL; the failing name is
    // reported as the error's path.
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(
          plain_error(Error::Kind::InvalidInput, "spawn", name, "invalid environment variable"));
    }
  }
  // A variable is left out of the inherited set when env_remove names it or env_set overrides it,
  // so an override replaces it rather than adding a second entry; an inherited entry with no '='
  // counts as all name.
  auto dropped = [&](std::string_view name) {
    return std::ranges::find(options.env_remove, name) != options.env_remove.end() ||
           std::ranges::any_of(options.env_set,
                               [&](const auto& pair) { return pair.first == name; });
  };
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!dropped(env_name(*entry))) env.emplace_back(*entry);
  }
  // Overrides follow the inherited entries in order; a name given twice in env_set is appended
  // twice.
  for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);
  return env;
}

// The first PATH entry wins; substr(5) skips "PATH=". A PATH set to empty yields no candidates,
// while a missing PATH falls back to kDefaultPath.
std::string_view path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (env_name(entry) == "PATH") return std::string_view(entry).substr(5);
  }
  return kDefaultPath;
}

// The pointers point into strings, which must outlive them and not be resized; the trailing
// nullptr ends the list as execve requires.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the child of vfork(2): it shares this process's memory and the
// calling thread's stack until exec, while this process's other threads go
// on running. So only plain system calls from here to exec: no allocation,
// no lock, nothing that writes memory the parent reads, and setgid through
// the raw call (glibc's wrapper would set the gid of every thread it
// believes it has, which here are the parent's).
struct ChildLaunch {
  std::array<int, 3> streams;  // the child's stdin, stdout, stderr; -1: inherited
  // Read in the child for session and gid only.
  const SpawnOptions* options;
  const char* working_dir;  // nullptr: ours
  // Absolute or containing a slash, since execve does no PATH search.
  const char* program;
  char* const* argv;
  char* const* envp;
  int report_fd;  // the write end of the failure report pipe
};

[[noreturn]] void exec_child(const ChildLaunch& launch) {
  const std::array<int, 3>& streams = launch.streams;
  const SpawnOptions& options = *launch.options;
  const char* working_dir = launch.working_dir;
  const int report_fd = launch.report_fd;
  // errno is copied at the failing step before write can change it; a failed write leaves the
  // parent reading end of file, which it treats as success.
  auto fail = [report_fd](ChildStep step) {
    ChildFailure failure{static_cast<int>(step), errno};
    ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  };
  // Index 0, 1 and 2 are stdin, stdout and stderr.
  for (int target = 0; target < 3; ++target) {
    // dup2 clears close-on-exec on the copy; the sources are all above 2.
    if (streams[target] >= 0 && ::dup2(streams[target], target) < 0) fail(ChildStep::Dup2);
  }
  // The order matters: chdir comes after setgid, so directory access is checked with the new
  // group.
  if (options.session == Session::New && ::setsid() < 0) fail(ChildStep::Setsid);
  if (options.gid && ::syscall(SYS_setgid, *options.gid) != 0) fail(ChildStep::Setgid);
  if (working_dir != nullptr && ::chdir(working_dir) != 0) fail(ChildStep::Chdir);
  // Descriptors opened elsewhere without O_CLOEXEC must not leak into the
  // program; kernels without close_range keep relying on our own O_CLOEXEC.
  ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  // All signals are blocked here (see spawn); put handlers back to default
  // before unblocking so none of ours runs in the child, and undo an ignored
  // SIGPIPE, which exec would otherwise pass on.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    // A signal whose action cannot be read is left as it is.
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    bool caught = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
    if (caught || sig == SIGPIPE) {
      action = {};
      action.sa_handler = SIG_DFL;
      ::sigaction(sig, &action, nullptr);
    }
  }
  // Only now, with every handler reset, can a pending signal be delivered in the child.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(launch.program, launch.argv, launch.envp);
  // Reached only when execve returned, that is failed.
  fail(ChildStep::Execve);
  ::_exit(127);
}

// Its own function so that the parent, resumed once the child has exec'd or
// exited, uses nothing of a frame the child ran in but the result.
[[gnu::noinline]] pid_t start_child(const ChildLaunch& launch) {
  // vfork suspends this thread until the child execs or exits, so the parent reads the report pipe
  // only after either.
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(launch);
  return pid;
}

// Blocks SIGPIPE in this thread for its lifetime, so a write to a pipe whose
// reader is gone fails with EPIPE instead of ending the process. A SIGPIPE
// raised by such a write is consumed before the mask is restored.
class SigpipeBlocker {
 public:
  // The old mask is saved for the destructor; was_pending_ records a SIGPIPE that was waiting
  // before, so the destructor does not swallow a signal it did not cause.
  SigpipeBlocker() {
    ::sigemptyset(&pipe_set_);
    ::sigaddset(&pipe_set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlocker() {
    // A zero timeout takes one pending SIGPIPE without blocking; the loop retries only after
    // EINTR.
    if (raised_ && !was_pending_) {
      timespec zero{};
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  // The caller records that a write failed with EPIPE, which leaves a SIGPIPE pending in this
  // thread.
  void note_epipe() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Returns the status once reaped, empty when WNOHANG finds the child still running, and retries
// EINTR.
Result<std::optional<ExitStatus>> wait_pid(pid_t pid, int flags) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, flags);
    if (r == pid) return ExitStatus::from_wait_status(status);
    if (r == 0) return std::nullopt;
    if (errno != EINTR) {
      return std::unexpected(Error::from_errno("waitpid", std::to_string(pid), errno));
    }
  }
}

// The raw system calls: the C library's own wrappers are declared without
// C linkage in some of its versions.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int send_through_pidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

}  // namespace

// Example: call "open", path "/x", code ENOENT gives "open /x: " followed by strerror's text; an
// empty path drops the middle part.
std::string Error::message() const {
  std::string reason = code != 0 ? std::string(std::strerror(code)) : detail;
  if (path.empty()) return fmt::format("{}: {}", call, reason);
  return fmt::format("{} {}: {}", call, path, reason);
}

// EACCES and EPERM both map to PermissionDenied; any errno not listed maps to Other.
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
    case ESRCH:
      kind = Kind::NoSuchProcess;
      break;
    case EPIPE:
      kind = Kind::BrokenPipe;
      break;
    case ETIMEDOUT:
      kind = Kind::TimedOut;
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

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

// One read of at most 8192 bytes; a read of 0 sets eof_ for good, and later calls return 0 without
// reading.
Result<std::size_t> PipeReader::fill() {
  if (eof_) return 0;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n >= 0) {
      if (n == 0) eof_ = true;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(Error::from_errno("read", fmt::format("fd {}", fd_.get()), errno));
    }
  }
}

// Example with buffer "abc\ndef": max 10 returns "abc\n"; max 2 returns "ab", since the newline
// lies outside the window. At end of file a rest without newline is returned whole, and an empty
// buffer returns empty.
Result<std::optional<std::string>> PipeReader::read_line(std::size_t max_bytes) {
  max_bytes = std::max<std::size_t>(max_bytes, 1);
  for (;;) {
    std::size_t window = std::min(buffer_.size(), max_bytes);
    std::size_t newline = buffer_.find('\n');
    std::size_t take = 0;
    if (newline != std::string::npos && newline < window) {
      take = newline + 1;
    } else if (buffer_.size() >= max_bytes) {
      take = max_bytes;
    } else if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      take = buffer_.size();
    }
    if (take > 0) {
      std::string line = buffer_.substr(0, take);
      buffer_.erase(0, take);
      return line;
    }
    auto got = fill();
    if (!got) return std::unexpected(std::move(got.error()));
  }
}

// Everything buffered is returned too, including text earlier calls had read ahead, and the buffer
// is left empty.
Result<std::string> PipeReader::read_to_end() {
  while (!eof_) {
    auto got = fill();
    if (!got) return std::unexpected(std::move(got.error()));
  }
  return std::exchange(buffer_, {});
}

// Reads only when nothing is buffered, so 0 means end of file; data left by read_line is handed
// over without a read.
Result<std::size_t> PipeReader::read_some(std::string& out) {
  if (buffer_.empty()) {
    auto got = fill();
    if (!got) return std::unexpected(std::move(got.error()));
  }
  std::size_t n = buffer_.size();
  out += buffer_;
  buffer_.clear();
  return n;
}

// Setting other's pid to -1 makes its destructor do nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      detached_(other.detached_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::exchange(other.stdout_, std::nullopt)),
      stderr_(std::exchange(other.stderr_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // dying takes our previous state, so its destructor kills and reaps our old child before we
    // take other's.
    Child dying(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
    detached_ = other.detached_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  // A process already reaped, detached or never started is left alone; otherwise SIGKILL and a
  // blocking reap leave no zombie behind.
  if (pid_ <= 0 || status_ || detached_) return;
  ::kill(pid_, SIGKILL);
  (void)wait_pid(pid_, 0);
}

Result<void> Child::write_stdin(std::string_view bytes,
                                std::optional<std::chrono::milliseconds> timeout) {
  if (!stdin_) {
    return std::unexpected(plain_error(Error::Kind::InvalidInput, "write", std::to_string(pid_),
                                       "stdin is not an open pipe"));
  }
  // Taking stdin_ means one call closes stdin whatever the outcome; a second call fails with
  // InvalidInput.
  fs::UniqueFd fd = std::move(stdin_);  // closed on every way out
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  SigpipeBlocker blocker;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      return std::unexpected(plain_error(Error::Kind::Other, "write", std::to_string(pid_),
                                         "stdin accepted zero bytes"));
    }
    if (errno == EINTR) continue;
    // EAGAIN comes from the non-blocking pipe set in spawn: the pipe is full, so poll waits for
    // room.
    if (errno != EAGAIN) {
      if (errno == EPIPE) blocker.note_epipe();
      return std::unexpected(Error::from_errno("write", std::to_string(pid_), errno));
    }
    pollfd pfd{.fd = fd.get(), .events = POLLOUT, .revents = 0};
    // The wait shrinks each turn so all the writing shares one deadline; with no timeout it waits
    // without limit.
    int ready = ::poll(&pfd, 1, deadline ? poll_timeout(*deadline) : -1);
    if (ready == 0) {
      return std::unexpected(
          plain_error(Error::Kind::TimedOut, "write", std::to_string(pid_),
                      fmt::format("stdin not drained within {} ms",
                                  timeout.value_or(std::chrono::milliseconds(0)).count())));
    }
    // An interrupted poll loops back to write.
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(Error::from_errno("poll", std::to_string(pid_), errno));
    }
  }
  return {};
}

Result<void> Child::kill(int signal) {
  // Once reaped the pid may belong to another process, so no signal is sent.
  if (status_) return {};
  if (::kill(pid_, signal) != 0) {
    return std::unexpected(Error::from_errno("kill", std::to_string(pid_), errno));
  }
  return {};
}

Result<ExitStatus> Child::wait() {
  // The status is cached, so later waits return it without another waitpid.
  if (status_) return *status_;
  auto status = wait_pid(pid_, 0);
  if (!status) return std::unexpected(std::move(status.error()));
  status_ = *status;
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  auto status = wait_pid(pid_, WNOHANG);
  if (!status) return std::unexpected(std::move(status.error()));
  status_ = *status;
  return status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  // Polling keeps this free of SIGCHLD handlers, which would belong to the
  // whole process; the pause grows so a long wait costs little.
  auto deadline = Clock::now() + timeout;
  // Pauses run 1, 2, 4, 8, 16, then 20 ms each; the last one is cut to the deadline.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    return std::unexpected(
        plain_error(Error::Kind::InvalidInput, "spawn", "", "empty argument vector"));
  }
  // Environment entries are checked in child_environment.
  if (std::ranges::any_of(argv, has_nul) || has_nul(options.working_dir.native())) {
    return std::unexpected(
        plain_error(Error::Kind::InvalidInput, "spawn", "", "NUL byte in an argument"));
  }
  auto env = child_environment(options);
  if (!env) return std::unexpected(std::move(env.error()));

  // A program containing '/' is used as given; a relative one like "./x" is resolved by execve
  // after the chdir, against working_dir.
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    // Searched in the child's PATH, not ours.
    auto found = find_in_path(program, path_of(*env));
    if (!found) {
      return std::unexpected(
          plain_error(Error::Kind::NotFound, "spawn", program, "not found in PATH"));
    }
    // The child may chdir before exec; a relative PATH entry means ours.
    std::error_code ec;
    // If making it absolute fails, the found path is used as is.
    std::filesystem::path absolute = std::filesystem::absolute(*found, ec);
    program = ec ? found->native() : absolute.native();
  }

  // On an early return the descriptors set up so far are owned here and released with the array.
  std::array<StreamSetup, 3> streams;
  const std::array<const Stdio*, 3> modes = {&options.stdin_mode, &options.stdout_mode,
                                             &options.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    auto setup = setup_stream(*modes[i], i == 0);
    if (!setup) return std::unexpected(std::move(setup.error()));
    streams[i] = std::move(*setup);
  }
  // Both ends are close-on-exec, so the child's copy of the write end closes once execve succeeds.
  auto report = make_pipe();
  if (!report) return std::unexpected(std::move(report.error()));

  // A copy, since c_strings needs writable strings.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(*env);
  const std::array<int, 3> child_fds = {streams[0].child_end.get(), streams[1].child_end.get(),
                                        streams[2].child_end.get()};
  const char* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  // With every signal blocked across vfork, no handler of ours can run in
  // the child before it has reset them. vfork rather than fork: a process
  // with large mappings (a sanitized one above all) pays for copying its
  // page tables on every fork, and the child only sets up and execs.
  sigset_t all;
  sigset_t old_mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  // Every pointer points into this frame, which stays valid because the child runs on our memory
  // until it execs or exits.
  const pid_t pid = start_child(ChildLaunch{.streams = child_fds,
                                             .options = &options,
                                             .working_dir = working_dir,
                                             .program = program.c_str(),
                                             .argv = c_args.data(),
                                             .envp = c_env.data(),
                                             .report_fd = report->write.get()});
  // Meaningful only when vfork failed: the child's calls share our errno.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return std::unexpected(Error::from_errno("vfork", program, fork_errno));

  // Child owns the pid from here, so a returned or destroyed Child reaps it.
  Child child(pid);
  // Our copies of the child's ends must go: a pipe whose write end we kept open would never show
  // end of file to our reader.
  for (auto& stream : streams) stream.child_end.reset();
  report->write.reset();

  // The report pipe closes on exec; bytes on it mean the child failed first.
  ChildFailure failure{};
  std::size_t got = 0;
  // Short reads are joined; a read of 0 means the child's last copy of the write end closed at
  // exec, so the program started.
  while (got < sizeof failure) {
    ssize_t n =
        ::read(report->read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // The child failed before exec and has exited with 127; it is reaped before the error is
  // returned.
  if (got > 0) {
    (void)child.wait();
    static constexpr std::array<std::string_view, 5> kStepNames = {"dup2", "setsid", "setgid",
                                                                   "chdir", "execve"};
    // A step outside the known names is reported as "spawn".
    auto step = static_cast<std::size_t>(failure.step);
    std::string_view call = step < kStepNames.size() ? kStepNames[step] : "spawn";
    std::string_view about = static_cast<ChildStep>(failure.step) == ChildStep::Chdir
                                 ? std::string_view(options.working_dir.native())
                                 : std::string_view(program);
    // A partial record cannot be trusted and becomes EIO.
    if (got < sizeof failure) return std::unexpected(Error::from_errno("spawn", program, EIO));
    return std::unexpected(Error::from_errno(call, about, failure.error));
  }

  // Non-blocking so write_stdin can poll toward a deadline instead of blocking inside write.
  if (streams[0].parent_end) {
    int flags = ::fcntl(streams[0].parent_end.get(), F_GETFL);
    ::fcntl(streams[0].parent_end.get(), F_SETFL, flags | O_NONBLOCK);
    child.stdin_ = std::move(streams[0].parent_end);
  }
  if (streams[1].parent_end) child.stdout_.emplace(std::move(streams[1].parent_end));
  if (streams[2].parent_end) child.stderr_.emplace(std::move(streams[2].parent_end));
  return child;
}

// One deadline covers both reading and the final wait. Output past max_output_bytes is read and
// dropped, so a child filling its pipe is not stalled.
Result<Output> run(const std::vector<std::string>& argv, const SpawnOptions& options,
                   std::chrono::milliseconds timeout, std::size_t max_output_bytes) {
  auto deadline = Clock::now() + timeout;
  SpawnOptions piped = options;
  piped.stdout_mode = Stdio::pipe();
  piped.stderr_mode = Stdio::pipe();
  auto child = spawn(argv, piped);
  if (!child) return std::unexpected(std::move(child.error()));
  child->close_stdin();

  std::array<std::optional<PipeReader>, 2> readers = {child->take_stdout(), child->take_stderr()};
  std::array<std::string, 2> collected;
  // Kills and reaps the child before reporting the timeout.
  auto timed_out = [&]() -> Result<Output> {
    (void)child->kill(SIGKILL);
    (void)child->wait();
    return std::unexpected(plain_error(Error::Kind::TimedOut, "run", argv[0],
                                       fmt::format("timed out after {} ms", timeout.count())));
  };

  for (;;) {
    // Rebuilt each turn from the readers still open; which maps a poll slot back to its reader
    // index.
    std::array<pollfd, 2> fds{};
    std::array<std::size_t, 2> which{};
    nfds_t count = 0;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (!readers[i]) continue;
      fds[count] = pollfd{.fd = readers[i]->fd(), .events = POLLIN, .revents = 0};
      which[count++] = i;
    }
    if (count == 0) break;
    int ready = ::poll(fds.data(), count, poll_timeout(deadline));
    if (ready == 0) return timed_out();
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno("poll", argv[0], errno));
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      std::size_t i = which[k];
      auto n = readers[i]->read_some(collected[i]);
      if (!n) return std::unexpected(std::move(n.error()));
      // End of file on one stream drops its reader; the loop ends once both are gone.
      if (*n == 0) readers[i].reset();
      // Example: limit 100, 90 kept, 30 read gives 120, cut back to 100.
      if (collected[i].size() > max_output_bytes) collected[i].resize(max_output_bytes);
    }
  }

  // The time left, at least zero; wait_for with zero still checks once.
  auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero())));
  if (!status) return std::unexpected(std::move(status.error()));
  if (!*status) return timed_out();
  return Output{.status = **status, .out = std::move(collected[0]), .err = std::move(collected[1])};
}

Result<void> signal_pid(std::int64_t pid, int signal) {
  // kill treats 0 and negative pids as process groups or every process and 1 is init, so those are
  // refused; the upper bound keeps the value within pid_t.
  if (pid < 2 || pid > INT32_MAX) {
    return std::unexpected(plain_error(Error::Kind::InvalidInput, "kill", std::to_string(pid),
                                       "pid outside 2..2147483647"));
  }
  if (::kill(static_cast<pid_t>(pid), signal) != 0) {
    return std::unexpected(Error::from_errno("kill", std::to_string(pid), errno));
  }
  return {};
}

// The pidfd is opened before still_meant runs and the signal goes through it, so a pid reused
// after the check cannot receive it. On success held, if given, receives the pidfd, for example
// for wait_for_any_end.
Result<void> signal_judged_pid(std::int64_t pid, int signal,
                               const std::function<bool()>& still_meant, fs::UniqueFd* held) {
  const auto not_meant = [pid] {
    return std::unexpected(plain_error(Error::Kind::NoSuchProcess, "kill", std::to_string(pid),
                                       "no longer the process meant"));
  };
  // Out-of-range pids go to signal_pid only to be refused there.
  if (pid < 2 || pid > INT32_MAX) return signal_pid(pid, signal);
  // Pidfds may be refused whole: a kernel without them answers ENOSYS, a
  // seccomp profile that does not know the calls EPERM (or whatever it was
  // told to). Only a missing process is an answer; any other failure leaves
  // the signal to kill(2), right after the judgement.
  const int pinned = open_pidfd(static_cast<pid_t>(pid));
  if (pinned < 0 && errno == ESRCH) {
    return std::unexpected(Error::from_errno("pidfd_open", std::to_string(pid), ESRCH));
  }
  // Without a pidfd, the check and kill(2) leave a window in which the pid can be reused.
  if (pinned < 0) {
    if (!still_meant()) return not_meant();
    return signal_pid(pid, signal);
  }
  fs::UniqueFd pidfd(pinned);
  if (!still_meant()) return not_meant();
  if (send_through_pidfd(pidfd.get(), signal) == 0) {
    if (held != nullptr) *held = std::move(pidfd);
    return {};
  }
  // ESRCH here means the pinned process has already ended.
  if (errno == ESRCH) {
    return std::unexpected(Error::from_errno("pidfd_send_signal", std::to_string(pid), ESRCH));
  }
  return signal_pid(pid, signal);
}

// A pidfd polls readable once its process has ended. Returns true when any one has, false for an
// empty span, a timeout or a poll failure other than EINTR.
bool wait_for_any_end(std::span<const fs::UniqueFd> pidfds, std::chrono::milliseconds limit) {
  if (pidfds.empty()) return false;
  std::vector<pollfd> fds;
  for (const fs::UniqueFd& pidfd : pidfds) {
    fds.push_back({.fd = pidfd.get(), .events = POLLIN, .revents = 0});
  }
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

std::uint32_t effective_uid() { return ::geteuid(); }

std::uint32_t real_uid() { return ::getuid(); }

std::vector<std::filesystem::path> path_candidates(std::string_view name,
                                                   std::string_view path_env) {
  std::vector<std::filesystem::path> candidates;
  // A name that is empty or contains '/' is not searched.
  if (name.empty() || name.find('/') != std::string_view::npos) return candidates;
  while (!path_env.empty()) {
    std::size_t colon = path_env.find(':');
    std::string_view dir = path_env.substr(0, colon);
    path_env = colon == std::string_view::npos ? std::string_view() : path_env.substr(colon + 1);
    // Empty entries are skipped: "a::b" with "ls" gives a/ls and b/ls.
    if (!dir.empty()) candidates.push_back(std::filesystem::path(dir) / name);
  }
  return candidates;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name,
                                                  std::string_view path_env) {
  for (std::filesystem::path& candidate : path_candidates(name, path_env)) {
    struct stat st {};
    // The first regular file that access(2) finds executable wins; access checks with the real,
    // not effective, ids.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

}  // namespace quelt::process
