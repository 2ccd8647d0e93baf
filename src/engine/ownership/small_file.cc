/*
 * Opens the path without blocking, checks through fstat that it is a regular file, then reads
 * until `capacity` is filled or end of file, retrying interrupted reads; errno is set only after
 * close(2).
 */
#include "engine/ownership/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quelt::engine {

long read_small_file(const char* path, char* buffer, std::size_t capacity, struct stat* status,
                     Links links) {
  const int no_follow = links == Links::Refuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK keeps opening a FIFO from waiting for a writer.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | no_follow);
  if (fd < 0) return -1;
  struct stat opened {};
  long total = -1;
  int failure = 0;
  if (::fstat(fd, &opened) != 0) {
    failure = errno;
  } else if (!S_ISREG(opened.st_mode)) {
    failure = EINVAL;
  } else {
    total = 0;
    while (static_cast<std::size_t>(total) < capacity) {
      const ssize_t n = ::read(fd, buffer + total, capacity - static_cast<std::size_t>(total));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errno;
        total = -1;
        break;
      }
      if (n == 0) break;
      total += n;
    }
  }
  ::close(fd);
  if (status != nullptr) *status = opened;
  // Set after close(2), which could otherwise overwrite the error being reported.
  if (total < 0) errno = failure;
  return total;
}

}  // namespace quelt::engine
