#pragma once
// TCP sockets for the engine side: a bind probe that tells whether a local
// port is free, listeners with accept, connects with an optional time limit,
// byte streams with half-close, and the interface index of a network device.
// errno is translated once, here; every blocking call takes a stop token and
// returns Error::Kind::Stopped when it is triggered first.
//
// Thread safety: a Socket may be read from one thread while another writes to
// it (the two directions of a relay); a Listener belongs to one accepting
// thread at a time. Both close their descriptor when destroyed.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace quelt::net {

using Clock = std::chrono::steady_clock;

struct Error {
  enum class Kind {
    System,     // a system call failed; `code` holds errno
    Resolve,    // name resolution failed; `detail` holds the resolver's text
    NoAddress,  // the name resolved to no address at all
    TimedOut,   // a connect ran past its limit
    Stopped,    // the caller's stop token was triggered
  };
  Kind kind = Kind::System;
  int code = 0;
  std::string detail{};

  // The text a peer of the system would show: "Address already in use (os
  // error 98)", "failed to lookup address information: Name or service not
  // known", "could not resolve to any address", "connection timed out",
  // "operation stopped".
  std::string message() const;
  bool is_errno(int value) const { return kind == Kind::System && code == value; }

  static Error from_errno(int code);
};

template <class T>
using Result = std::expected<T, Error>;

// An IPv4 or IPv6 address with a port.
class SocketAddress {
 public:
  enum class Family { V4, V6 };

  // From an address literal ("127.0.0.1", "::1", "0.0.0.0", "::"); nullopt
  // for anything else (names are resolved with `resolve`).
  static std::optional<SocketAddress> from_ip(std::string_view ip, std::uint16_t port);
  static SocketAddress loopback_v4(std::uint16_t port);

  Family family() const { return family_; }
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:23456", "[::1]:9090".
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;

 private:
  friend struct AddressAccess;
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};  // V4 uses the first four
  std::uint16_t port_ = 0;
  std::uint32_t scope_id_ = 0;  // V6 link-local scope; 0 otherwise
};

// Resolves a host name or literal for TCP, in the resolver's order.
[[nodiscard]] Result<std::vector<SocketAddress>> resolve(std::string_view host, std::uint16_t port);

// Where a bind probe stopped.
struct BindProbeFailure {
  enum class Step {
    Socket,     // the socket could not be created
    ReuseAddr,  // SO_REUSEADDR could not be set
    Bind,       // bind failed (EADDRINUSE: the port is taken)
  };
  Step step = Step::Bind;
  Error error;
  bool address_in_use() const;  // EADDRINUSE at the bind
};

// Creates a TCP socket (IPv6 sockets get IPV6_V6ONLY, a failure ignored),
// sets SO_REUSEADDR, binds `address` and closes the socket again. Success
// means the address could be bound a moment ago.
[[nodiscard]] std::expected<void, BindProbeFailure> probe_bind(const SocketAddress& address);

class Socket;

// The backlog that asks for the most the kernel allows (it caps the value at
// its own limit).
inline constexpr int kLargestBacklog = std::numeric_limits<int>::max();

// A listening TCP socket: SO_REUSEADDR, close-on-exec, non-blocking.
class Listener {
 public:
  struct Accepted;

  [[nodiscard]] static Result<Listener> bind(const SocketAddress& address, int backlog);

  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  // Waits for the next connection; the accepted socket is blocking and
  // close-on-exec. Stopped when `stop` is triggered first.
  [[nodiscard]] Result<Accepted> accept(std::stop_token stop = {});
  SocketAddress local_address() const;

 private:
  Listener(fs::UniqueFd fd, fs::UniqueFd wake_fd)
      : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)) {}
  fs::UniqueFd fd_;
  fs::UniqueFd wake_fd_;  // eventfd the stop callback writes to, to end a wait
};

// A connected TCP stream. Move-only; closes on destruction.
class Socket {
 public:
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;

  // Reads what is there (waiting for at least one byte); 0 at the end of the
  // stream. A triggered `stop` shuts the socket down and gives Stopped.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> buffer, std::stop_token stop = {});
  // Writes some of `bytes` (at least one unless it fails).
  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> bytes,
                                          std::stop_token stop = {});
  // Writes all of `bytes`, resuming after partial writes.
  [[nodiscard]] Result<void> write_all(std::span<const std::byte> bytes, std::stop_token stop = {});
  // Ends the sending direction: the peer reads the end of the stream.
  [[nodiscard]] Result<void> shutdown_write();
  [[nodiscard]] Result<void> set_nodelay(bool on);
  SocketAddress peer_address() const;
  SocketAddress local_address() const;

 private:
  friend class Listener;
  friend Result<Socket> connect(const SocketAddress&, std::optional<Clock::duration>,
                                std::stop_token);
  explicit Socket(fs::UniqueFd fd) : fd_(std::move(fd)) {}
  fs::UniqueFd fd_;
};

struct Listener::Accepted {
  Socket socket;
  SocketAddress peer;
};

// Connects to `address`; with a `limit`, TimedOut once it passes.
[[nodiscard]] Result<Socket> connect(const SocketAddress& address,
                                     std::optional<Clock::duration> limit = std::nullopt,
                                     std::stop_token stop = {});

// Tries `addresses` in order; the first that connects wins. All failing
// gives the last error; an empty list gives NoAddress. The limit applies to
// each address.
[[nodiscard]] Result<Socket> connect_any(std::span<const SocketAddress> addresses,
                                         std::optional<Clock::duration> limit = std::nullopt,
                                         std::stop_token stop = {});

// Resolves `host` (a resolver failure is Kind::Resolve) and connects as
// connect_any does.
[[nodiscard]] Result<Socket> connect_host(std::string_view host, std::uint16_t port,
                                          std::optional<Clock::duration> limit = std::nullopt,
                                          std::stop_token stop = {});

// The index of the network interface `name`; nullopt when there is none.
std::optional<unsigned> interface_index(std::string_view name);

}  // namespace quelt::net
