/*
 * Gives each thread its own stack of scopes for one hub. The constructing thread uses main_stack_
 * under main_mu_. Any other thread gets a thread_local stack keyed by the hub's serial, seeded
 * once from the main stack's top scope. Captures copy the current top scope and hand it to the
 * client outside any lock. with_scope pushes a configured copy and removes it through a
 * destructor, so the pop happens whether body returns or throws.
 */
#include "log/sentry_hub.h"

#include <atomic>
#include <unordered_map>
#include <utility>

namespace quelt::sentry {
namespace {

// Starts at 1, and each Hub takes the next value, so a new hub never picks up a thread-local stack
// left by an earlier hub.
std::atomic<std::uint64_t> next_serial{1};

// The scope stacks of the calling thread, one per hub it has used. They go
// away with the thread.
thread_local std::unordered_map<std::uint64_t, std::vector<Scope>> tl_stacks;

}  // namespace

// main_stack_(1) starts with one default Scope, so back() is valid from the start.
Hub::Hub(std::shared_ptr<Client> client)
    : serial_(next_serial.fetch_add(1)),
      main_thread_(std::this_thread::get_id()),
      client_(std::move(client)),
      main_stack_(1) {}

template <class F>
auto Hub::with_stack(F&& use) {
  if (std::this_thread::get_id() == main_thread_) {
    // On the main thread, the lock is held for the whole call of use.
    std::lock_guard lock(main_mu_);
    return use(main_stack_);
  }
  // Other threads need no lock for their own stack because it is thread_local. main_mu_ is taken
  // only to copy the main stack's top once.
  auto it = tl_stacks.find(serial_);
  if (it == tl_stacks.end()) {
    std::vector<Scope> stack;
    {
      std::lock_guard lock(main_mu_);
      stack.push_back(main_stack_.back());
    }
    // Once created, this copy never sees later changes made on the main thread.
    it = tl_stacks.emplace(serial_, std::move(stack)).first;
  }
  return use(it->second);
}

bool Hub::is_active() const { return client_ != nullptr && client_->is_enabled(); }

void Hub::configure_scope(const std::function<void(Scope&)>& change) {
  if (!is_active()) return;
  with_stack([&](std::vector<Scope>& stack) { change(stack.back()); });
}

void Hub::add_breadcrumb(Breadcrumb crumb) {
  if (!is_active()) return;
  // The limit is read from the client options on every call.
  const std::size_t limit = client_->options().max_breadcrumbs;
  with_stack(
      [&](std::vector<Scope>& stack) { stack.back().add_breadcrumb(std::move(crumb), limit); });
}

std::string Hub::capture_event(Event event) {
  if (!is_active()) return std::string(kNilEventId);
  // The client runs outside the main stack's lock: it builds the envelope and
  // may take the stack trace.
  Scope scope = with_stack([](std::vector<Scope>& stack) { return stack.back(); });
  return client_->capture_event(std::move(event), &scope);
}

std::string Hub::capture_message(std::string text, Level level) {
  Event event;
  event.level = level;
  event.message = std::move(text);
  return capture_event(std::move(event));
}

void Hub::with_scope(const std::function<void(Scope&)>& configure,
                     const std::function<void()>& body) {
  if (!is_active()) {
    body();
    return;
  }
  // The copy is taken and configure runs with no lock held. A configure that calls back into this
  // hub on the main thread therefore does not block on main_mu_.
  Scope pushed = with_stack([](std::vector<Scope>& stack) { return stack.back(); });
  configure(pushed);
  with_stack([&](std::vector<Scope>& stack) { stack.push_back(std::move(pushed)); });
  // size() > 1 keeps the base scope, so a stack can never become empty.
  struct Pop {
    Hub* hub;
    ~Pop() {
      hub->with_stack([](std::vector<Scope>& stack) {
        if (stack.size() > 1) stack.pop_back();
      });
    }
  } pop{this};
  body();
}

bool Hub::flush(std::chrono::milliseconds timeout) {
  // With no client there is nothing queued, so the result is true.
  return client_ == nullptr || client_->flush(timeout);
}

}  // namespace quelt::sentry
