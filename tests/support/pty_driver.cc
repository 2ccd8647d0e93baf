/*
 * Runs a program on a pseudo-terminal and watches what it draws. open_terminal makes the
 * master/slave pair and a stop pipe and starts collect on a thread. collect appends every byte
 * read from the master to output_, feeds screen_ under mu_ and notifies changed_. The wait methods
 * block on changed_ until their check holds, the limit passes or collection stops. Everything the
 * child needs is prepared before fork. The destructor kills and reaps a running child, wakes and
 * joins the collector, and then closes every descriptor.
 */
#include "support/pty_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quelt::testing {
namespace {

// Drops each parent entry whose name is set or removed, then appends the set pairs, so the given
// values win. For example, env_set {TERM, vt100} removes the parent's TERM and adds TERM=vt100.
// With no TERM given, TERM=xterm is added and replaces the parent's TERM.
std::vector<std::string> child_environment(const PtyOptions& options) {
  std::vector<std::pair<std::string, std::string>> set = options.env_set;
  const bool has_term =
      std::any_of(set.begin(), set.end(), [](const auto& kv) { return kv.first == "TERM"; });
  if (!has_term) set.emplace_back("TERM", "xterm");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // For an entry without '=', find gives npos, so the whole entry counts as its name.
    const auto name = entry.substr(0, entry.find('='));
    const auto named = [&](const auto& other) { return name == other; };
    const bool replaced =
        std::any_of(set.begin(), set.end(), [&](const auto& kv) { return named(kv.first); }) ||
        std::any_of(options.env_remove.begin(), options.env_remove.end(), named);
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : set) env.push_back(name + "=" + value);
  return env;
}

// A name with a slash is used as given. Any other name is searched on the child's last PATH entry,
// or on /bin:/usr/bin when the child has none. A name that is not found is returned unchanged, and
// execve then fails with exit 127.
std::string program_path(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string path_env = "/bin:/usr/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path_env = entry.substr(5);
  }
  const auto found = process::find_in_path(name, path_env);
  return found ? found->string() : name;
}

// The pointers point into texts, so texts must stay alive and unchanged until execve. The final
// nullptr ends the list as execve requires.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

bool PtyDriver::open_terminal(const PtyOptions& options) {
  winsize size{};
  size.ws_col = options.columns;
  size.ws_row = options.rows;
  // The master and slave are then marked close-on-exec, so the program the child execs holds only
  // the descriptors login_tty gives it.
  if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal: " << std::strerror(errno);
    return false;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // The collector starts only once the master and the stop pipe both exist, since it polls both.
  collector_ = std::thread([this] { collect(); });
  return true;
}

// With no program, pid_ stays -1: started() is false and wait_exit returns empty at once.
PtyDriver::PtyDriver(const PtyOptions& options) : screen_(options.columns, options.rows) {
  open_terminal(options);
}

PtyDriver::PtyDriver(const std::vector<std::string>& argv, const PtyOptions& options)
    : screen_(options.columns, options.rows) {
  if (argv.empty()) {
    ADD_FAILURE() << "no program to run";
    return;
  }

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are made.
  auto env = child_environment(options);
  std::vector<std::string> args = argv;
  const std::string path = program_path(args[0], env);
  auto env_pointers = c_strings(env);
  auto arg_pointers = c_strings(args);
  // The terminal opens only after the child's data is built, and a failure here leaves pid_ at -1.
  if (!open_terminal(options)) return;

  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    ::close(master_);
    const int slave = ::dup(slave_);  // login_tty closes its argument; keep ours close-on-exec
    // Exit 126 means the terminal could not become the child's controlling terminal and standard
    // streams; 127 below means execve failed.
    if (slave < 0 || ::login_tty(slave) != 0) ::_exit(126);
    // The signal mask and the SIGINT and SIGPIPE dispositions carry across exec, so they are reset
    // to let the program get Ctrl+C and broken pipes in the default way.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
}

PtyDriver::~PtyDriver() {
  // A stored status means the child was already reaped, so its PID is not signalled again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (collector_.joinable()) {
    // A byte on the stop pipe makes poll report fds[1]. The join comes before the close so that
    // the collector never polls a closed descriptor.
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(stop_pipe_[1], &byte, 1);
    collector_.join();
  }
  for (int fd : {master_, slave_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void PtyDriver::collect() {
  char buffer[4096];
  while (true) {
    pollfd fds[2] = {{.fd = master_, .events = POLLIN, .revents = 0},
                     {.fd = stop_pipe_[0], .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop pipe is checked before reading, so destruction ends the loop even while output
    // keeps arriving.
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    output_.append(buffer, static_cast<std::size_t>(n));
    screen_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Lets waiting calls give up at once instead of sleeping until their limit.
  collecting_ = false;
  changed_.notify_all();
}

void PtyDriver::send(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot type at the terminal: " << std::strerror(errno);
      return;
    }
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PtyDriver::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The wait also ends when collection stops. The text is then checked again, so that case returns
  // false.
  return changed_.wait_for(lock, limit, [&] {
    return output_.find(text) != std::string::npos || !collecting_;
  }) && output_.find(text) != std::string::npos;
}

bool PtyDriver::wait_for_screen(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit,
                           [&] { return done(screen_.text()) || !collecting_; }) &&
         done(screen_.text());
}

bool PtyDriver::wait_for_screen(std::string_view expected, std::chrono::milliseconds limit) {
  return wait_for_screen([&](const std::string& screen) { return screen == expected; }, limit);
}

std::string PtyDriver::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::string PtyDriver::screen() const {
  std::lock_guard lock(mu_);
  return screen_.text();
}

std::string PtyDriver::unwrapped_screen() const {
  std::lock_guard lock(mu_);
  return screen_.unwrapped_text();
}

std::optional<process::ExitStatus> PtyDriver::wait_exit(std::chrono::milliseconds limit) {
  // A reaped status is kept and returned again on later calls; a driver without a child gets
  // empty.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    // Polls without blocking every 10 ms until the deadline, so a 10 s limit takes at most about a
    // thousand polls.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = process::ExitStatus::from_wait_status(status);
      return status_;
    }
    // Any waitpid error other than EINTR gives empty at once.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

termios PtyDriver::terminal_mode() const {
  termios mode{};
  // Reads through slave_, which the driver keeps open, so the mode can still be read after the
  // program ended.
  if (::tcgetattr(slave_, &mode) != 0) {
    ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
  }
  return mode;
}

}  // namespace quelt::testing
