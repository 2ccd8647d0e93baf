/*
 * Implements the declared socket helpers on POSIX calls, with poll as the single way to bound
 * waits. connect_tcp resolves the host, tries each address with a non-blocking connect bounded by
 * the deadline, then switches the socket back to blocking mode. read_some and read_exact apply the
 * caller's deadline through the same wait_ready loop. relay runs until both directions finish and
 * needs no deadline. Failures come back as text that names the operation and address, followed by
 * a lower-cased system message.
 */
#include "socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace engine_double {
namespace {

// Go prints system errors in lower case ("connection refused").
std::string errno_text(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) {
    // The cast to unsigned char keeps tolower defined for bytes above 127; "Connection refused"
    // becomes "connection refused".
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

int poll_timeout_ms(Clock::time_point deadline) {
  // Rounding up means 0.3 ms left gives 1 ms rather than 0, so poll never spins with a zero
  // timeout early. A past deadline gives 0, and the clamp to 60 s keeps a far deadline inside int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

// Waits until fd is ready for events or the deadline passes; false on timeout.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int timeout = poll_timeout_ms(deadline);
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next call report the error
    // Reaching this line with the deadline not yet passed (a clamped 60 s slice, or EINTR) loops
    // and polls again with the recomputed remainder.
    if (n == 0 && Clock::now() >= deadline) return false;
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so its destructor closes nothing; assignment closes the old descriptor
// first and ignores self-move.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  // Any colon marks IPv6: ("::1", 80) gives "[::1]:80" and ("localhost", 80) gives "localhost:80".
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::expected<Socket, ConnectError> connect_tcp(const std::string& host, std::uint16_t port,
                                                Clock::time_point deadline) {
  const std::string where = "dial tcp " + join_host_port(host, port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // Every resolver failure, whatever its code, is reported as "no such host".
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(ConnectError{.kind = ConnectError::Kind::Failed,
                                        .text = "dial tcp: lookup " + host + ": no such host"});
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

  ConnectError last{.kind = ConnectError::Kind::Failed, .text = where + "no address"};
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    // Non-blocking so connect returns EINPROGRESS at once and wait_ready can cut it off at the
    // deadline.
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid()) {
      last.text = where + "socket: " + errno_text(errno);
      continue;
    }
    int rc = ::connect(s.fd(), a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last.text = where + "connect: " + errno_text(errno);
      continue;
    }
    if (rc != 0) {
      // A timeout on one address ends the whole dial; later addresses in the list are not tried.
      if (!wait_ready(s.fd(), POLLOUT, deadline)) {
        return std::unexpected(
            ConnectError{.kind = ConnectError::Kind::Timeout, .text = where + "i/o timeout"});
      }
      // SO_ERROR carries the outcome of the pending connect once the socket turns writable.
      int error = 0;
      socklen_t len = sizeof(error);
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len);
      if (error != 0) {
        last.text = where + "connect: " + errno_text(error);
        continue;
      }
    }
    // Back to blocking mode: every later read waits through poll anyway.
    ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
  }
  return std::unexpected(std::move(last));
}

std::expected<Socket, std::string> listen_tcp(const std::string& host, std::uint16_t port) {
  const std::string where = "listen tcp " + join_host_port(host, port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST means a name such as "localhost" fails the lookup; only a literal address
  // binds, and only the first result is used.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::unexpected(where + "lookup " + host + ": no such host");
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  const addrinfo* a = list.get();
  Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(where + "socket: " + errno_text(errno));
  // Go sets SO_REUSEADDR on its listeners; a port still held by a listener
  // fails all the same.
  const int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(s.fd(), a->ai_addr, a->ai_addrlen) != 0) {
    return std::unexpected(where + "bind: " + errno_text(errno));
  }
  // 128 is the pending-connection backlog handed to the kernel.
  if (::listen(s.fd(), 128) != 0) return std::unexpected(where + "listen: " + errno_text(errno));
  return s;
}

// Yields 0 when getsockname fails or the family is neither IPv4 nor IPv6.
std::uint16_t local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
  return 0;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE return instead of a SIGPIPE; a
    // zero return also counts as failure.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t read_some(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
  for (;;) {
    // A timeout returns 0 just like end of stream, so callers cannot tell the two apart.
    if (!wait_ready(fd, POLLIN, deadline)) return 0;
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

bool read_exact(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    // The one deadline covers every chunk, so a slow trickle still fails once it passes.
    const std::size_t n = read_some(fd, buffer + done, size - done, deadline);
    if (n == 0) return false;
    done += n;
  }
  return true;
}

void relay(int a, int b) {
  // open[i]: direction i still copies (0: a to b, 1: b to a).
  bool open[2] = {true, true};
  const int from[2] = {a, b};
  const int to[2] = {b, a};
  char buffer[16 * 1024];
  while (open[0] || open[1]) {
    pollfd p[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      p[count] = pollfd{.fd = from[i], .events = POLLIN, .revents = 0};
      which[count++] = i;
    }
    // Waits without limit; another thread's shutdown() wakes it with end of stream or an error.
    const int n = ::poll(p, count, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t k = 0; k < count; ++k) {
      // revents also reports POLLHUP and POLLERR; the recv below then returns 0 or an error.
      if (p[k].revents == 0) continue;
      const int i = which[k];
      const ssize_t got = ::recv(from[i], buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;  // reset: both directions are over
      // Passing the end of stream on as a write shutdown keeps the opposite direction copying, as
      // when a client finishes sending but the server still replies.
      if (got == 0) {
        ::shutdown(to[i], SHUT_WR);
        open[i] = false;
        continue;
      }
      // A failed write ends both directions; the descriptors stay open for their owners to close.
      if (!send_all(to[i], std::string_view(buffer, static_cast<std::size_t>(got)))) return;
    }
  }
}

}  // namespace engine_double
