#pragma once
// A client together with the scopes that events are captured under.
//
// Each thread has its own stack of scopes. The thread that constructs the
// hub uses the hub's main stack; any other thread starts, at its first use of
// this hub, from a copy of the main stack's current scope, so threads
// started after the set-up carry its tags, and tags a thread sets later stay
// on that thread. Pushed scopes (with_scope) live for one call only.
//
// Thread-safe. While the client is disabled every scope change and capture
// is a no-op.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/sentry_client.h"
#include "log/sentry_event.h"
#include "log/sentry_scope.h"

namespace quelt::sentry {

class Hub {
 public:
  explicit Hub(std::shared_ptr<Client> client);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const std::shared_ptr<Client>& client() const { return client_; }
  // The client exists and is enabled.
  bool is_active() const;

  // Changes the calling thread's current scope.
  void configure_scope(const std::function<void(Scope&)>& change);
  // Adds to the calling thread's current scope, keeping the client's
  // max_breadcrumbs.
  void add_breadcrumb(Breadcrumb crumb);

  // Sends under the calling thread's current scope; kNilEventId when not
  // active.
  std::string capture_event(Event event);
  std::string capture_message(std::string text, Level level);

  // Pushes a copy of the current scope changed by `configure`, runs `body`,
  // and pops the scope again, so nothing of it outlives the call. While not
  // active nothing is pushed and only `body` runs.
  void with_scope(const std::function<void(Scope&)>& configure, const std::function<void()>& body);

  bool flush(std::chrono::milliseconds timeout);

 private:
  // The calling thread's stack; for the main thread only while main_mu_ is
  // held (the caller passes the lock's proof by calling through with_stack).
  template <class F>
  auto with_stack(F&& use);

  const std::uint64_t serial_;  // tells this hub's per-thread stacks from another hub's
  const std::thread::id main_thread_;
  const std::shared_ptr<Client> client_;

  std::mutex main_mu_;
  std::vector<Scope> main_stack_;  // guarded by main_mu_; never empty
};

}  // namespace quelt::sentry
