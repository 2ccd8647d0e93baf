#pragma once
// An HTTPS server on 127.0.0.1 with an ephemeral port, for tests that need
// the client to start from an https URL. Its certificate is a throwaway
// self-signed one made in memory when the server starts, so clients reach
// it with certificate checks switched off (HttpRequest::insecure). Every
// request, whatever its method and path, gets the one scripted answer.
//
// Starts listening in the constructor, stops in the destructor. Thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/http_server.h"

namespace quelt::testing {

class TlsServer {
 public:
  // Throws when the certificate cannot be made or the port cannot be bound.
  explicit TlsServer(Answer answer);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // "https://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;
  std::size_t request_count() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt::testing
