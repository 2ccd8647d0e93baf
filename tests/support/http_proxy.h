#pragma once
// A small forward HTTP proxy on 127.0.0.1 with an ephemeral port, for tests
// that check a request really went through a proxy. It forwards plain HTTP
// requests given in absolute form ("GET http://host:port/path HTTP/1.1", one
// request per connection) and tunnels CONNECT requests, and records every
// request line it receives. It only connects to loopback addresses (and
// 0.0.0.0, which reaches this host as well); any other target gets 502.
//
// Thread-safe. Stops in the destructor (or stop()), dropping open tunnels.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quelt::testing {

class HttpProxy {
 public:
  HttpProxy();
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // The request lines received so far, oldest first, e.g.
  // "GET http://127.0.0.1:4000/a HTTP/1.1" or "CONNECT 127.0.0.1:4000 HTTP/1.1".
  std::vector<std::string> request_lines() const;

  // Idempotent.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt::testing
