/*
 * Fills unset client options from the environment and builds the transport only when a DSN is
 * present. It then completes each captured event and hands its envelope to that transport. The
 * transport sits behind a shared_ptr guarded by mu_; each public call copies the pointer under the
 * lock and works on the copy. That way close() can clear it while another thread finishes with the
 * old transport.
 */
#include "log/sentry_client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <utility>

#include "platform/system_info.h"

namespace quelt::sentry {
namespace {

constexpr std::size_t kMaxStackFrames = 64;

ClientOptions with_defaults(ClientOptions options) {
  if (!options.release) options.release = sys::environment_text("SENTRY_RELEASE");
  if (!options.environment) {
    options.environment = sys::environment_text("SENTRY_ENVIRONMENT").value_or("production");
  }
  if (!options.transport) {
    options.transport = [](const ClientOptions& o) -> std::unique_ptr<Transport> {
      return make_http_transport(*o.dsn);
    };
  }
  return options;
}

bool sampled(double rate) {
  // Rates at or beyond the ends skip the generator. Between them, each thread draws from its own
  // engine, so no lock is needed; with rate 0.25, an event is sent when the draw in [0, 1) is
  // below 0.25.
  if (rate >= 1.0) return true;
  if (rate <= 0.0) return false;
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine) < rate;
}

// What the operating-system and device integrations add.
void add_default_contexts(Event& event) {
  if (!event.contexts.contains("os")) {
    json::Value os = {{"type", "os"}, {"name", "Linux"}};
    if (auto release = sys::kernel_release()) os["kernel_version"] = *release;
    event.contexts["os"] = std::move(os);
  }
  if (!event.contexts.contains("device")) {
    event.contexts["device"] = {{"type", "device"}, {"arch", "x86_64"}};
  }
}

}  // namespace

Client::Client(ClientOptions options) : options_(with_defaults(std::move(options))) {
  if (options_.dsn) transport_ = options_.transport(options_);
}

Client::~Client() { close(); }

bool Client::is_enabled() const {
  std::lock_guard lock(mu_);
  return transport_ != nullptr;
}

std::string Client::capture_event(Event event, const Scope* scope) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mu_);
    transport = transport_;
  }
  if (transport == nullptr) return std::string(kNilEventId);

  if (event.event_id.empty()) event.event_id = new_event_id();
  if (scope != nullptr) scope->apply_to(event);
  if (!event.release) event.release = options_.release;
  if (!event.environment) event.environment = options_.environment;
  add_default_contexts(event);
  // A stack is added only when the event carries neither an exception nor frames of its own.
  if (options_.attach_stacktrace && event.exceptions.empty() && event.stack_frames.empty()) {
    event.stack_frames = sys::stack_return_addresses(1, kMaxStackFrames);
  }
  // Sampling comes after completion, so a dropped event was already given an id, but the caller
  // receives kNilEventId. before_send sees only events that pass.
  if (!sampled(options_.sample_rate)) return std::string(kNilEventId);
  if (options_.before_send) event = options_.before_send(std::move(event));

  // The id is read after before_send, so a hook that changes event_id changes what is returned.
  std::string id = event.event_id;
  transport->send_envelope(event_envelope(event, *options_.dsn, kSentryClientVersion));
  return id;
}

bool Client::flush(std::chrono::milliseconds timeout) {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mu_);
    transport = transport_;
  }
  return transport == nullptr || transport->flush(timeout);
}

void Client::close() {
  std::shared_ptr<Transport> transport;
  {
    std::lock_guard lock(mu_);
    transport = std::exchange(transport_, nullptr);
  }
  // Shutdown runs outside the lock so other callers are not blocked during the wait; a second
  // close finds null and does nothing.
  if (transport != nullptr) transport->shutdown(options_.shutdown_timeout);
}

}  // namespace quelt::sentry
