#pragma once
// Listeners of other programs on 127.0.0.1, bound as another program binds
// them: without SO_REUSEPORT (which the test HTTP server sets), so an engine
// started later cannot share the port. Each answers every request as a
// control API would (200, "{}") and keeps each request's head, for tests
// that check what reaches whoever holds an engine's port.
//  - ForeignListener: another program of this account (this test process);
//  - ForeignAccountListener: another account's (kForeignUid), held by a
//    child of the test; needs root.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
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

class ForeignAccountListener {
 public:
  // Listens on `port`, or on a port the kernel picks for 0; returns once
  // the child listens or gave up.
  explicit ForeignAccountListener(std::uint16_t port = 0);
  ~ForeignAccountListener();  // SIGKILL and reap
  ForeignAccountListener(const ForeignAccountListener&) = delete;
  ForeignAccountListener& operator=(const ForeignAccountListener&) = delete;

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The head of every request the child has passed back so far, in order.
  // Not thread-safe.
  std::vector<std::string> heads() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  fs::UniqueFd heads_;            // the reading end; each head ends with a NUL
  mutable std::string received_;  // what was read from heads_ so far
};

}  // namespace quelt::testing
