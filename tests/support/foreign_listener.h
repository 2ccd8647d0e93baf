#pragma once
// Another program's listener on 127.0.0.1:PORT, bound as another program
// binds it: without SO_REUSEPORT (which the test HTTP server sets), so an
// engine started later cannot share the port. It answers every request as
// a control API would (200, "{}") and keeps each request's head, for tests
// that check what reaches whoever holds an engine's port.

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace quelt::testing {

class ForeignListener {
 public:
  explicit ForeignListener(std::uint16_t port);

  bool listening() const { return listener_.has_value(); }
  // The head of every request received so far, in order.
  std::vector<std::string> heads() const;

 private:
  void serve(const std::stop_token& stop);

  net::Result<net::Listener> listener_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
  std::jthread server_;             // last: stopped and joined first
};

}  // namespace quelt::testing
