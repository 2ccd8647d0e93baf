#pragma once
// The engine's mixed port: one listener (on 127.0.0.1 unless told) that speaks HTTP proxy
// (CONNECT and absolute-URI requests) and SOCKS5 (no authentication, CONNECT
// command), telling them apart by the first byte, and forwards every
// connection directly to its target. One thread per connection, at most
// kMaxConnections at a time; stop() ends them all and joins them.

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "socket_util.h"

namespace engine_double {

class EngineLog;

class MixedPort {
 public:
  static constexpr std::size_t kMaxConnections = 128;

  explicit MixedPort(EngineLog& log);
  ~MixedPort();
  MixedPort(const MixedPort&) = delete;
  MixedPort& operator=(const MixedPort&) = delete;

  // Listens on host:port and serves on a thread of its own. Returns the
  // bound port, or the listen error in Go's wording. Call only while stopped.
  [[nodiscard]] std::expected<std::uint16_t, std::string> start(
      std::uint16_t port, const std::string& host = "127.0.0.1");

  // Stops listening, ends every open connection and joins every thread.
  // Idempotent; start() may be called again afterwards.
  void stop();

  // Ends every proxied connection now; the listener keeps serving.
  void close_connections();

  // The port being served, 0 when stopped.
  std::uint16_t port() const;

 private:
  struct Connection;

  void accept_loop();
  void serve(Connection& connection);
  void serve_http(Connection& connection, std::string head_start);
  void serve_socks5(Connection& connection);
  // Dials host:port, hands the socket to the connection (so that
  // close_connections() can end it) and logs the connection. Returns the
  // upstream descriptor, owned by the connection.
  std::expected<int, ConnectError> dial(Connection& connection, const std::string& host,
                                        std::uint16_t port);
  void reap_finished();  // requires mu_

  EngineLog& log_;
  std::mutex lifecycle_mu_;  // serialises start() and stop()
  std::thread acceptor_;     // guarded by lifecycle_mu_
  mutable std::mutex mu_;
  Socket listener_;                                     // guarded by mu_
  std::uint16_t port_ = 0;                              // guarded by mu_
  bool stopping_ = false;                               // guarded by mu_
  std::list<std::unique_ptr<Connection>> connections_;  // guarded by mu_
};

}  // namespace engine_double
