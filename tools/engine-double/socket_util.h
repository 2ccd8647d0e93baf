#pragma once
// Small POSIX socket helpers for the stand-in engine: an owning descriptor,
// connects and reads bounded by a deadline, listeners, and a relay that copies
// both ways until either side is done. Error texts follow the wording Go's net
// package uses ("connect: connection refused"), because the engine we stand in
// for is written in Go and its log lines carry those texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace engine_double {

using Clock = std::chrono::steady_clock;

// Owns one socket descriptor; closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct ConnectError {
  enum class Kind { Timeout, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // e.g. "dial tcp 127.0.0.1:9: connect: connection refused"
};

// Connects to host:port (a numeric address or a name) before the deadline.
[[nodiscard]] std::expected<Socket, ConnectError> connect_tcp(const std::string& host,
                                                              std::uint16_t port,
                                                              Clock::time_point deadline);

// Listens on host:port (port 0 picks a free one). The error text reads like
// Go's: "listen tcp 127.0.0.1:7890: bind: address already in use".
[[nodiscard]] std::expected<Socket, std::string> listen_tcp(const std::string& host,
                                                            std::uint16_t port);

// The local port a bound socket got.
std::uint16_t local_port(int fd);

// "host:port", with brackets around an IPv6 address.
std::string join_host_port(std::string_view host, std::uint16_t port);

// Writes every byte; false when the peer is gone.
bool send_all(int fd, std::string_view data);

// Reads up to size bytes as soon as any arrive; 0 on end of stream, timeout
// or error.
std::size_t read_some(int fd, char* buffer, std::size_t size, Clock::time_point deadline);

// Reads exactly size bytes; false on end of stream, timeout or error.
bool read_exact(int fd, char* buffer, std::size_t size, Clock::time_point deadline);

// Copies bytes both ways until both directions reached end of stream or one
// failed. A shutdown() of either socket from another thread ends it.
void relay(int a, int b);

}  // namespace engine_double
