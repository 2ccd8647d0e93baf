/*
 * Serves loopback HTTP as another program would and records each request head. ForeignListener
 * runs answer_all on a jthread in this process and keeps the heads under mu_.
 * ForeignAccountListener forks a child that switches to the foreign account. The child reports its
 * bound port on one pipe and streams NUL-ended heads on another, which heads() drains without
 * blocking.
 */
#include "support/foreign_listener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>

#include "support/foreign_account.h"
#include "support/socket_io.h"

namespace quelt::testing {
namespace {

// Answers every connection as a control API would, handing the head of
// each request (up to its blank line, or what came before the peer
// stopped) to `keep`.
void answer_all(net::Listener& listener, const std::stop_token& stop,
                const std::function<void(std::string)>& keep) {
  while (auto accepted = listener.accept(stop)) {
    // Each connection gets one head read and one fixed reply with Connection: close, so a client
    // never sends a second request on it.
    keep(read_request_head(accepted->socket, stop));
    (void)accepted->socket.write_all(
        bytes_of("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
  }
}

// Loops over partial writes and EINTR. A write of 0 bytes or any other error gives false, so the
// caller learns the pipe failed or its reader is gone.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// In the child: becomes the foreign account, listens, says its port on
// `ready`, then serves, passing each head with a closing NUL to `heads`.
[[noreturn]] void serve_as_foreign_account(std::uint16_t port, int ready, int heads) {
  if (!become_foreign_account()) ::_exit(1);
  auto listener = net::Listener::bind(net::SocketAddress::loopback_v4(port), 16);
  if (!listener) ::_exit(1);
  // With port 0 the kernel picks a port; it is read back here so the parent can learn it.
  const std::uint16_t bound = listener->local_address().port();
  // The port goes as two raw bytes in this machine's byte order; parent and child share that
  // order, so the parent reads them back as a uint16_t.
  if (!write_all(ready, reinterpret_cast<const char*>(&bound), sizeof bound)) ::_exit(1);
  ::close(ready);
  // An empty stop token is never stopped, so the child serves until the parent's SIGKILL.
  answer_all(*listener, {}, [heads](std::string head) {
    // The NUL marks where each head ends, since all heads reach the parent as one byte stream on
    // the pipe.
    head.push_back('\0');
    (void)write_all(heads, head.data(), head.size());
  });
  ::_exit(0);
}

}  // namespace

// listener_ is declared before server_, so the socket exists before the thread runs serve. A
// failed bind makes serve return at once and leaves listening() false.
ForeignListener::ForeignListener(std::uint16_t port)
    : listener_(net::Listener::bind(net::SocketAddress::loopback_v4(port), 16)),
      server_([this](std::stop_token stop) { serve(stop); }) {}

std::vector<std::string> ForeignListener::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void ForeignListener::serve(const std::stop_token& stop) {
  if (!listener_) return;
  answer_all(*listener_, stop, [this](std::string head) {
    std::lock_guard lock(mu_);
    heads_.push_back(std::move(head));
  });
}

ForeignAccountListener::ForeignAccountListener(std::uint16_t port) {
  if (::geteuid() != 0) return;
  int ready[2];
  int heads[2];
  // Both pipes are close-on-exec, but fork keeps descriptors, so the child still holds all four
  // ends.
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  const fs::UniqueFd ready_read(ready[0]);
  fs::UniqueFd ready_write(ready[1]);
  if (::pipe2(heads, O_CLOEXEC) != 0) return;
  heads_.reset(heads[0]);
  fs::UniqueFd heads_write(heads[1]);
  pid_ = ::fork();
  if (pid_ == 0) serve_as_foreign_account(port, ready_write.get(), heads_write.get());
  if (pid_ < 0) return;
  // The parent closes its write ends, so a child that dies before writing the port gives EOF on
  // ready_read instead of a read that never returns.
  ready_write.reset();
  heads_write.reset();
  ::fcntl(heads_.get(), F_SETFL, O_NONBLOCK);
  std::uint16_t bound = 0;
  ssize_t n = 0;
  do {
    n = ::read(ready_read.get(), &bound, sizeof bound);
  } while (n < 0 && errno == EINTR);
  // A short read or EOF leaves port_ at 0, so listening() reports false.
  if (n == sizeof bound) port_ = bound;
}

ForeignAccountListener::~ForeignAccountListener() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::vector<std::string> ForeignAccountListener::heads() const {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(heads_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN from the empty non-blocking pipe, or EOF once the child has ended, ends the draining.
    if (n <= 0) break;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> heads;
  // Re-splits all of received_ on each call. A trailing head whose NUL has not come yet is left
  // for a later call: "A\0B\0C" gives {"A", "B"}.
  for (std::size_t start = 0, end = 0; (end = received_.find('\0', start)) != std::string::npos;
       start = end + 1) {
    heads.push_back(received_.substr(start, end - start));
  }
  return heads;
}

}  // namespace quelt::testing
