/*
 * Starts and watches child processes that count as engines in tests. EngineStandIn forks a shell
 * that blocks reading a pipe whose write end it keeps, can hand it one of this process's listening
 * sockets as descriptor 3, and reaps it through running() and the destructor. The helpers read
 * /proc to find this process's listener on a port, to wait until a child shows its own program as
 * first argument, and to read a process's state or ignored-signal mask, so a caller can wait for a
 * signal to take effect.
 */
#include "support/engine_stand_in.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "support/eventually.h"
#include "support/process_files.h"

namespace quelt::testing {
namespace {

// The descriptor of this process's listening socket on the TCP port; -1
// when it holds none.
int listener_descriptor(std::uint16_t port) {
  // Returns the first of this process's descriptors that is a socket listening on `port`, over
  // IPv4 or IPv6, whatever address it is bound to.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // The directory's own descriptor shows up in the listing and is skipped here.
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    // getsockname fails on anything that is not a socket, and SO_ACCEPTCONN is set only on
    // listening sockets, so files and connected sockets are both skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) != 0 || !listening) {
      continue;
    }
    // Any other address family maps to 0, which a nonzero port never matches.
    const std::uint16_t bound =
        address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
        : address.ss_family == AF_INET6
            ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
            : 0;
    if (bound == port) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Until /proc shows the program's own first argument (bounded).
void wait_for_exec(pid_t pid, const std::string& program) {
  // The command line changes from this process's to `program` only at execv, so this covers the
  // gap between fork and exec.
  const bool started = eventually([&] { return first_argument(pid) == program; });
  if (!started) ADD_FAILURE() << "the stand-in engine did not start";
}

// A field of the "Name:\tvalue" lines of /proc/PID/status; empty when the
// process is gone.
std::string status_field(pid_t pid, std::string_view name) {
  // A process that is gone yields an empty file, and so an empty field.
  std::istringstream status(read_process_file(pid, "status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      // The value starts after the colon and any tabs or spaces: "State:\tS (sleeping)" gives "S
      // (sleeping)".
      return line.substr(line.find_first_not_of(":\t ", name.size()));
    }
  }
  return {};
}

bool ended(pid_t pid) {
  const std::string state = status_field(pid, "State");
  // A missing status and a zombie state both count as ended.
  return state.empty() || state.front() == 'Z';
}

bool ignores(pid_t pid, int signal) {
  const std::string mask = status_field(pid, "SigIgn");
  // SigIgn is a hex mask with signal n at bit n-1: SIGTERM (15) is bit 14, value 0x4000.
  return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (signal - 1) & 1) != 0;
}

}  // namespace

EngineStandIn::EngineStandIn(const std::filesystem::path& engine_dir, Options options) {
  // The listener is found before the fork, so the child knows which descriptor number to move.
  const int held = options.held_port == 0 ? -1 : listener_descriptor(options.held_port);
  if (options.held_port != 0 && held < 0) {
    ADD_FAILURE() << "no listener of this process on port " << options.held_port;
    return;
  }
  int input[2];
  // Both ends are close-on-exec; the read end survives the exec only as the child's stdin, through
  // dup2.
  if (::pipe2(input, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return;
  }
  const std::string shell = options.shell.string();
  const std::string dir = engine_dir.string();
  // The shell runs "read line", so it waits until a line arrives or the write end closes. The
  // trailing "-d" and the folder become its $0 and $1, and so appear only on its command line.
  const char* argv[] = {shell.c_str(), "-c", "read line", "-d", dir.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until the exec.
    sigset_t none;
    // The signal mask is inherited across fork and exec, so it is cleared for the shell.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.ignores_term) ::signal(SIGTERM, SIG_IGN);
    if (!options.groups.empty() && ::setgroups(options.groups.size(), options.groups.data()) != 0) {
      ::_exit(126);
    }
    if (::dup2(input[0], STDIN_FILENO) < 0) ::_exit(126);
    // dup2 onto itself keeps close-on-exec: a listener already at 3 (a
    // test with few descriptors) is cleared of it instead.
    if (held == 3 && ::fcntl(3, F_SETFD, 0) < 0) ::_exit(126);
    if (held > 3 && ::dup2(held, 3) < 0) ::_exit(126);
    // Nothing else of the test's: another listener would pass for its too.
    ::close_range(held >= 0 ? 4 : 3, ~0U, 0);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(input[0]);
  if (pid < 0) {
    ::close(input[1]);
    ADD_FAILURE() << "fork";
    return;
  }
  // pid_ is set only after a successful fork, so started() stays false after any earlier failure.
  pid_ = pid;
  // The write end stays open in this process, so the shell's read does not return.
  stdin_ = input[1];
  wait_for_exec(pid, shell);
}

EngineStandIn::~EngineStandIn() {
  // A child already reaped by running() is not signalled again.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) ::close(stdin_);
}

bool EngineStandIn::running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  // WNOHANG reaps the child only if it has ended. From then on ended_ holds its status, and later
  // calls return false without calling waitpid.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ended_ = process::ExitStatus::from_wait_status(status);
  }
  return !ended_;
}

std::optional<process::ExitStatus> EngineStandIn::wait_exit(std::chrono::milliseconds limit) {
  (void)eventually([this] { return !running(); }, limit);
  return ended_;
}

std::optional<process::Child> engine_awaiting_config(const std::filesystem::path& binary,
                                                     const std::filesystem::path& engine_dir) {
  // "-f -" makes the engine read its configuration from stdin. That pipe stays open and is never
  // written, so the engine waits.
  auto engine = process::spawn({binary.string(), "-f", "-", "-d", engine_dir.string()},
                               {.stdin_mode = process::Stdio::pipe(),
                                .stdout_mode = process::Stdio::null(),
                                .stderr_mode = process::Stdio::null()});
  if (!engine) {
    ADD_FAILURE() << "spawn " << binary << ": " << engine.error().message();
    return std::nullopt;
  }
  wait_for_exec(engine->pid(), binary.string());
  return std::move(*engine);
}

void signal_and_await(pid_t pid, int signal) {
  // A process that ignores the signal is left alone, and a failed kill returns at once, so the
  // wait happens only after a delivered signal that is not ignored.
  if (ignores(pid, signal) || ::kill(pid, signal) != 0) return;
  if (!eventually([pid] { return ended(pid); })) ADD_FAILURE() << "PID " << pid << " did not end";
}

bool this_process_listens_on(std::uint16_t port) { return listener_descriptor(port) >= 0; }

std::vector<std::string> stand_in_arguments(const std::filesystem::path& engine_dir) {
  // Loops on sleep, so it runs until killed with no standard input to hold it.
  return {"/bin/sh", "-c", "while :; do sleep 1; done", "-d", engine_dir.string()};
}

}  // namespace quelt::testing
