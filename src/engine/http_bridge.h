#pragma once
// The HTTP bridge: a local TCP relay on 127.0.0.1 in front of an upstream
// HTTP proxy. Every accepted connection is relayed byte for byte, both ways,
// to the upstream; the bridge reads, answers and adds nothing (no CONNECT,
// no authentication: the client's own request reaches the upstream).
//
// One record per start, normally kept in a shared_ptr by the core. start()
// binds and leaves an accept loop running on the runtime; stop() raises the
// stop signal, which ends the accept loop (the port then refuses new
// connections) but leaves open connections relaying until they end. Releasing
// the record ends the accept loop the same way.
//
// Thread-safety: stop() may be called from any thread; start() once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime.h"

namespace quelt::engine {

// The port the core's engine start searches from.
inline constexpr std::uint16_t kHttpBridgeFirstPort = 23456;

class HttpBridge {
 public:
  HttpBridge(std::uint16_t listen_port, std::string proxy_host, std::uint16_t proxy_port,
             std::optional<std::string> username, std::optional<std::string> password);
  HttpBridge(const HttpBridge&) = delete;
  HttpBridge& operator=(const HttpBridge&) = delete;

  // Binds 127.0.0.1:listen_port and starts the accept loop on `runtime`
  // (which must outlive the loop and its connections). Failure: "HTTP bridge
  // bind 127.0.0.1:P failed: <system error>", nothing started.
  [[nodiscard]] std::expected<void, std::string> start(runtime::Runtime& runtime) const;

  // Raises the stop signal and returns at once (INFO line). Idempotent.
  void stop() const;

  std::uint16_t listen_port() const { return listen_port_; }
  const std::string& proxy_host() const { return proxy_host_; }
  std::uint16_t proxy_port() const { return proxy_port_; }
  // Kept for the caller; the bridge never sends them.
  const std::optional<std::string>& username() const { return username_; }
  const std::optional<std::string>& password() const { return password_; }

 private:
  using StopChannel = std::pair<runtime::Watch<bool>::Sender, runtime::Watch<bool>::Receiver>;
  HttpBridge(std::uint16_t listen_port, std::string proxy_host, std::uint16_t proxy_port,
             std::optional<std::string> username, std::optional<std::string> password,
             StopChannel channel);

  const std::string proxy_host_;
  const std::optional<std::string> username_;
  const std::optional<std::string> password_;
  const std::uint16_t listen_port_;
  const std::uint16_t proxy_port_;
  // The stop channel; its ends are thread-safe. The record keeps a receiver
  // of its own for its whole life, so a stop sent before start() is seen by
  // the accept loop's copy of it.
  mutable runtime::Watch<bool>::Sender stop_tx_;
  runtime::Watch<bool>::Receiver stop_rx_;
};

}  // namespace quelt::engine
