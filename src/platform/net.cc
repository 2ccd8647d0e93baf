/*
 * Wraps POSIX TCP sockets so that every call returns a Result and errno becomes an Error, read as
 * soon as the failing call returns. AddressAccess converts SocketAddress to and from the kernel's
 * sockaddr forms for every bind, connect, accept and name query. Waits that must end on a stop
 * token poll the socket together with an eventfd that a stop_callback writes to: Listener::accept
 * and connect use this. Socket::read and write instead shut the socket down from the callback.
 * connect starts a non-blocking connect, waits for writability under an optional deadline, reads
 * SO_ERROR, then makes the socket blocking before wrapping it. connect_host resolves names, and
 * connect_any tries the resulting addresses in order.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quelt::net {

// Converts between SocketAddress and the system's sockaddr forms.
struct AddressAccess {
  // Zeroes the storage first, so fields never set here (sin_zero, flowinfo) are zero. Returns the
  // length that matches the family, which bind and connect need alongside the pointer.
  static socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (address.family_ == SocketAddress::Family::V4) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(address.port_);
      std::memcpy(&v4->sin_addr, address.bytes_.data(), 4);
      return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port_);
    v6->sin6_scope_id = address.scope_id_;
    std::memcpy(&v6->sin6_addr, address.bytes_.data(), 16);
    return sizeof(sockaddr_in6);
  }

  // Families other than AF_INET and AF_INET6 give nullopt. resolve skips such entries, and the
  // other callers fall back to a default address.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* raw) {
    SocketAddress out;
    if (raw->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
      out.family_ = SocketAddress::Family::V4;
      out.port_ = ntohs(v4->sin_port);
      std::memcpy(out.bytes_.data(), &v4->sin_addr, 4);
      return out;
    }
    if (raw->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
      out.family_ = SocketAddress::Family::V6;
      out.port_ = ntohs(v6->sin6_port);
      out.scope_id_ = v6->sin6_scope_id;
      std::memcpy(out.bytes_.data(), &v6->sin6_addr, 16);
      return out;
    }
    return std::nullopt;
  }

  static void set_port(SocketAddress& address, std::uint16_t port) { address.port_ = port; }

  static int domain(const SocketAddress& address) {
    return address.family_ == SocketAddress::Family::V4 ? AF_INET : AF_INET6;
  }
};

namespace {

// Reads errno when called, so it must run before any other call that may overwrite errno.
std::unexpected<Error> last_error() { return std::unexpected(Error::from_errno(errno)); }

// Milliseconds left until `deadline` for poll(2), rounded up, at least 0.
int poll_timeout(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounds up so poll does not wake just short of the deadline. For example, 1.2 ms left becomes
  // 2, not 1. Large values are clamped to int, the type poll takes.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
}

// Adds 1 to the eventfd counter, which keeps it readable until drain() runs. The write's result is
// ignored: a counter that is already nonzero stays readable anyway.
void wake(int event_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
}

// One read returns the counter and resets it to zero, so the eventfd stops reporting readable.
void drain(int event_fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] ssize_t n = ::read(event_fd, &value, sizeof value);
}

enum class Ready { Yes, Woken, TimedOut };

// Waits until `fd` reports `events` (or an error/hang-up), `wake_fd` becomes
// readable, or the deadline passes. EINTR is retried.
Result<Ready> wait_fd(int fd, short events, int wake_fd,
                      std::optional<Clock::time_point> deadline) {
  for (;;) {
    // Rebuilt on every pass because poll overwrites revents.
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    // A negative wake_fd leaves the second entry out, so only `fd` is watched.
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    // With no deadline, -1 waits without limit. After EINTR the timeout is recomputed from the
    // deadline, so retries never stretch the total wait.
    const int ready = ::poll(fds, count, deadline ? poll_timeout(*deadline) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // The wake is checked first, so a stop wins when both descriptors become ready in the same
    // poll.
    if (count == 2 && fds[1].revents != 0) return Ready::Woken;
    // poll reports POLLERR and POLLHUP even when not asked for. A failed connect therefore also
    // returns Yes, and its error is then read from SO_ERROR.
    if (fds[0].revents != 0) return Ready::Yes;
    if (ready == 0) return Ready::TimedOut;
  }
}

std::string resolver_text(int code) {
  // EAI_SYSTEM means the real cause is in errno, which gets the same text as any system error.
  if (code == EAI_SYSTEM) return Error::from_errno(errno).message();
  return fmt::format("failed to lookup address information: {}", ::gai_strerror(code));
}

Result<void> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  // fcntl is called only when the flag actually changes.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return last_error();
  return {};
}

Result<void> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) < 0) return last_error();
  return {};
}

// Any failure, including an unknown family, yields a default SocketAddress (V4, all zero bytes,
// port 0) rather than an error.
SocketAddress name_of(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (query(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    if (auto address = AddressAccess::from_sockaddr(reinterpret_cast<sockaddr*>(&storage))) {
      return *address;
    }
  }
  return SocketAddress{};
}

}  // namespace

std::string Error::message() const {
  switch (kind) {
    case Kind::System: {
      char buffer[256];
      // GNU strerror_r returns the text, which may not be in `buffer`.
      const char* text = ::strerror_r(code, buffer, sizeof buffer);
      return fmt::format("{} (os error {})", text, code);
    }
    case Kind::Resolve:
      return detail;
    case Kind::NoAddress:
      return "could not resolve to any address";
    case Kind::TimedOut:
      return "connection timed out";
    case Kind::Stopped:
      return "operation stopped";
  }
  // Reached only for a kind value outside the enumerators.
  return detail;
}

Error Error::from_errno(int code) { return Error{.kind = Kind::System, .code = code}; }

// The bytes are parsed straight into bytes_. An IPv4 literal fills the first four and leaves the
// rest zero, matching what operator== compares. A scope suffix such as "%eth0" is not accepted by
// inet_pton, so such text gives nullopt.
std::optional<SocketAddress> SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
  const std::string text(ip);
  SocketAddress out;
  out.port_ = port;
  if (::inet_pton(AF_INET, text.c_str(), out.bytes_.data()) == 1) {
    out.family_ = Family::V4;
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.bytes_.data()) == 1) {
    out.family_ = Family::V6;
    return out;
  }
  return std::nullopt;
}

// family_ keeps its default of V4. Bytes 0 and 3 set to 127 and 1 give 127.0.0.1.
SocketAddress SocketAddress::loopback_v4(std::uint16_t port) {
  SocketAddress out;
  out.port_ = port;
  out.bytes_[0] = 127;
  out.bytes_[3] = 1;
  return out;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family_ == Family::V4) {
    ::inet_ntop(AF_INET, bytes_.data(), text, sizeof text);
    return fmt::format("{}:{}", text, port_);
  }
  ::inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
  // The scope goes inside the brackets, before the port.
  if (scope_id_ != 0) return fmt::format("[{}%{}]:{}", text, scope_id_, port_);
  return fmt::format("[{}]:{}", text, port_);
}

Result<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port) {
  // Literals never reach the resolver and yield exactly one address.
  if (auto literal = SocketAddress::from_ip(host, port)) {
    return std::vector<SocketAddress>{*literal};
  }
  // c_str() would cut the name at an embedded NUL, so such names fail up front with the resolver's
  // own "no name" text.
  if (host.find('\0') != std::string_view::npos) {
    return std::unexpected(
        Error{.kind = Error::Kind::Resolve, .detail = resolver_text(EAI_NONAME)});
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string name(host);
  const int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (code != 0) {
    return std::unexpected(Error{.kind = Error::Kind::Resolve, .detail = resolver_text(code)});
  }
  std::vector<SocketAddress> out;
  // getaddrinfo had no service, so each entry's port is set here. If no entry is IPv4 or IPv6, the
  // vector comes back empty, and connect_any turns that into NoAddress.
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    auto address = AddressAccess::from_sockaddr(entry->ai_addr);
    if (!address) continue;
    AddressAccess::set_port(*address, port);
    out.push_back(*address);
  }
  ::freeaddrinfo(found);
  return out;
}

bool BindProbeFailure::address_in_use() const {
  return step == Step::Bind && error.is_errno(EADDRINUSE);
}

std::expected<void, BindProbeFailure> probe_bind(const SocketAddress& address) {
  const int domain = AddressAccess::domain(address);
  // UniqueFd closes the socket on every return, so the probe never holds the port once it returns.
  fs::UniqueFd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return std::unexpected(
        BindProbeFailure{BindProbeFailure::Step::Socket, Error::from_errno(errno)});
  }
  if (domain == AF_INET6) {
    // Only the IPv6 address itself is probed, never its IPv4-mapped twin.
    (void)set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
  }
  if (auto set = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1); !set) {
    return std::unexpected(BindProbeFailure{BindProbeFailure::Step::ReuseAddr, set.error()});
  }
  sockaddr_storage storage{};
  const socklen_t length = AddressAccess::to_sockaddr(address, storage);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) < 0) {
    return std::unexpected(
        BindProbeFailure{BindProbeFailure::Step::Bind, Error::from_errno(errno)});
  }
  return {};
}

Result<Listener> Listener::bind(const SocketAddress& address, int backlog) {
  const int domain = AddressAccess::domain(address);
  // Non-blocking, so accept4 returns EAGAIN instead of blocking. accept can then poll the listener
  // together with the wake eventfd.
  fs::UniqueFd fd(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return last_error();
  if (auto set = set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1); !set) {
    return std::unexpected(set.error());
  }
  sockaddr_storage storage{};
  const socklen_t length = AddressAccess::to_sockaddr(address, storage);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) < 0) return last_error();
  if (::listen(fd.get(), backlog) < 0) return last_error();
  fs::UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_fd.get() < 0) return last_error();
  return Listener(std::move(fd), std::move(wake_fd));
}

Result<Listener::Accepted> Listener::accept(std::stop_token stop) {
  // If the token is already stopped, the callback runs during this construction. It is
  // unregistered when accept returns.
  std::stop_callback on_stop(stop, [fd = wake_fd_.get()] { wake(fd); });
  for (;;) {
    // Checked on every pass, so a stop that arrives while poll is waking on another event still
    // ends the loop.
    if (stop.stop_requested()) return std::unexpected(Error{.kind = Error::Kind::Stopped});
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const int fd =
        ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      auto peer = AddressAccess::from_sockaddr(reinterpret_cast<sockaddr*>(&storage));
      // accept4 gets no SOCK_NONBLOCK, so the new socket is blocking. An unrecognised peer family
      // becomes a default address.
      return Accepted{Socket(fs::UniqueFd(fd)), peer.value_or(SocketAddress{})};
    }
    // ECONNABORTED means the pending connection vanished before it was taken, so the loop waits
    // for the next one.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
    auto ready = wait_fd(fd_.get(), POLLIN, wake_fd_.get(), std::nullopt);
    if (!ready) return std::unexpected(ready.error());
    // A wake left over from an earlier token stays readable; clear it so the
    // next wait blocks again.
    if (*ready == Ready::Woken && !stop.stop_requested()) drain(wake_fd_.get());
  }
}

SocketAddress Listener::local_address() const { return name_of(fd_.get(), ::getsockname); }

// A stop request shuts the socket down, which wakes a blocked read or write
// at no cost to the calls that are never stopped.
Result<std::size_t> Socket::read(std::span<std::byte> buffer, std::stop_token stop) {
  // shutdown from another thread makes a blocked recv return. The check after recv then reports
  // Stopped instead of the 0 or error that recv gave.
  std::stop_callback on_stop(stop, [fd = fd_.get()] { ::shutdown(fd, SHUT_RDWR); });
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (stop.stop_requested()) return std::unexpected(Error{.kind = Error::Kind::Stopped});
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<std::size_t> Socket::write(std::span<const std::byte> bytes, std::stop_token stop) {
  std::stop_callback on_stop(stop, [fd = fd_.get()] { ::shutdown(fd, SHUT_RDWR); });
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (stop.stop_requested()) return std::unexpected(Error{.kind = Error::Kind::Stopped});
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Result<void> Socket::write_all(std::span<const std::byte> bytes, std::stop_token stop) {
  while (!bytes.empty()) {
    auto written = write(bytes, stop);
    if (!written) return std::unexpected(written.error());
    // A zero-byte write would loop forever, so it is reported as EPIPE.
    if (*written == 0) return std::unexpected(Error::from_errno(EPIPE));
    bytes = bytes.subspan(*written);
  }
  return {};
}

Result<void> Socket::shutdown_write() {
  if (::shutdown(fd_.get(), SHUT_WR) < 0) return last_error();
  return {};
}

Result<void> Socket::set_nodelay(bool on) {
  return set_int_option(fd_.get(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

SocketAddress Socket::peer_address() const { return name_of(fd_.get(), ::getpeername); }
SocketAddress Socket::local_address() const { return name_of(fd_.get(), ::getsockname); }

Result<Socket> connect(const SocketAddress& address, std::optional<Clock::duration> limit,
                       std::stop_token stop) {
  // An already stopped token returns before any descriptor is created.
  if (stop.stop_requested()) return std::unexpected(Error{.kind = Error::Kind::Stopped});
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  fs::UniqueFd fd(
      ::socket(AddressAccess::domain(address), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return last_error();
  // The eventfd is made only when the token can be stopped. Otherwise -1 makes wait_fd poll the
  // socket alone and the callback does nothing.
  fs::UniqueFd wake_fd(stop.stop_possible() ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1);
  if (stop.stop_possible() && wake_fd.get() < 0) return last_error();
  std::stop_callback on_stop(stop, [fd = wake_fd.get()] {
    if (fd >= 0) wake(fd);
  });
  sockaddr_storage storage{};
  const socklen_t length = AddressAccess::to_sockaddr(address, storage);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) < 0) {
    // A non-blocking connect reports EINPROGRESS. After EINTR the connect also goes on in the
    // background, so both cases wait for writability.
    if (errno != EINPROGRESS && errno != EINTR) return last_error();
    auto ready = wait_fd(fd.get(), POLLOUT, wake_fd.get(), deadline);
    if (!ready) return std::unexpected(ready.error());
    if (*ready == Ready::Woken) return std::unexpected(Error{.kind = Error::Kind::Stopped});
    if (*ready == Ready::TimedOut) return std::unexpected(Error{.kind = Error::Kind::TimedOut});
    int pending = 0;
    socklen_t size = sizeof pending;
    // Writability only says the attempt finished. SO_ERROR holds its outcome, with 0 meaning
    // connected.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &size) < 0) return last_error();
    if (pending != 0) return std::unexpected(Error::from_errno(pending));
  }
  // Switched to blocking, because Socket::read and write wait inside recv and send.
  if (auto blocking = set_blocking(fd.get(), true); !blocking) {
    return std::unexpected(blocking.error());
  }
  return Socket(std::move(fd));
}

Result<Socket> connect_any(std::span<const SocketAddress> addresses,
                           std::optional<Clock::duration> limit, std::stop_token stop) {
  std::optional<Error> last;
  for (const SocketAddress& address : addresses) {
    auto socket = connect(address, limit, stop);
    // A stop ends the whole attempt at once. Any other error moves on to the next address, with a
    // fresh limit for each.
    if (socket || socket.error().kind == Error::Kind::Stopped) return socket;
    last = socket.error();
  }
  if (last) return std::unexpected(*last);
  return std::unexpected(Error{.kind = Error::Kind::NoAddress});
}

Result<Socket> connect_host(std::string_view host, std::uint16_t port,
                            std::optional<Clock::duration> limit, std::stop_token stop) {
  auto addresses = resolve(host, port);
  if (!addresses) return std::unexpected(addresses.error());
  return connect_any(*addresses, limit, stop);
}

std::optional<unsigned> interface_index(std::string_view name) {
  // IF_NAMESIZE counts the terminating NUL, so a valid name is shorter than it. An embedded NUL
  // would cut the string passed on.
  if (name.empty() || name.size() >= IF_NAMESIZE || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string text(name);
  const unsigned index = ::if_nametoindex(text.c_str());
  // if_nametoindex returns 0 when no interface has this name.
  if (index == 0) return std::nullopt;
  return index;
}

}  // namespace quelt::net
