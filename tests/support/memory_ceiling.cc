/*
 * Forks a child, caps its address space at its size just after the fork plus the ceiling, and runs
 * the work there, passing the work's string, or an exception's text, back through a pipe. The
 * parent drains the pipe to end-of-file, reaps the child and sorts the outcome into exited with
 * output, or a failure text. Exit code 2 means the limit could not be set; code 3 means the work
 * threw.
 */
#include "support/memory_ceiling.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <new>

namespace quelt::testing {
namespace {

// The process's address space now, in bytes (the first field of statm).
std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  // statm's first field counts pages: 1000 pages at a 4096-byte page give 4096000 bytes. A failed
  // read leaves the count at 0.
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried; a zero write or any other error drops the rest of the text.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

constexpr int kWorkThrew = 3;

}  // namespace

bool memory_ceiling_supported() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

CeilingRun run_with_memory_ceiling(std::size_t ceiling, const std::function<std::string()>& work) {
  CeilingRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    run.failure = "pipe failed";
    return run;
  }
  // Buffered stdio output is flushed so that the child's copy of the buffers starts empty.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    run.failure = "fork failed";
    return run;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The size is measured in the child after the fork, so the ceiling counts growth from the
    // child's own start. The soft and hard limits are equal.
    const rlimit limit{address_space_in_use() + ceiling, address_space_in_use() + ceiling};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    int code = 0;
    try {
      write_all(pipe_fds[1], work());
    } catch (const std::bad_alloc&) {
      write_all(pipe_fds[1], "out of memory");
      code = kWorkThrew;
    } catch (const std::exception& e) {
      write_all(pipe_fds[1], e.what());
      code = kWorkThrew;
    }
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End-of-file comes once the child's write end closes at its exit. Reading before waiting
    // keeps a child blocked on a full pipe from never exiting.
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.exited = true;
    run.output = std::move(output);
  } else if (WIFSIGNALED(status)) {
    run.failure = "killed by signal " + std::to_string(WTERMSIG(status));
  } else {
    // Exit code 2 or 3 lands here with the child's text, e.g. "exit code 3: out of memory".
    run.failure = "exit code " + std::to_string(WEXITSTATUS(status)) + ": " + output;
  }
  return run;
}

}  // namespace quelt::testing
