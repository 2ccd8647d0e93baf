#pragma once
// A client of an error-collection service that speaks the Sentry protocol.
// It completes each captured event (id, release, environment, operating
// system and device context, the capturing thread's stack), runs the
// before-send hook and hands the envelope to its transport.
//
// Thread-safe: any thread may capture, flush or close. After close() the
// client is disabled and captures send nothing.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/sentry_dsn.h"
#include "log/sentry_event.h"
#include "log/sentry_scope.h"
#include "log/sentry_transport.h"

namespace quelt::sentry {

struct ClientOptions;

using BeforeSend = std::function<Event(Event)>;
using TransportFactory = std::function<std::unique_ptr<Transport>(const ClientOptions&)>;

struct ClientOptions {
  // No DSN: the client is disabled.
  std::optional<Dsn> dsn;
  // Unset: SENTRY_RELEASE from the environment when set, else no release.
  std::optional<std::string> release;
  // Unset: SENTRY_ENVIRONMENT from the environment when set, else "production".
  std::optional<std::string> environment;
  // Share of error events sent, 0.0 to 1.0.
  double sample_rate = 1.0;
  // Share of performance traces; this client sends none whatever it says.
  double traces_sample_rate = 0.0;
  // Breadcrumbs a scope keeps.
  std::size_t max_breadcrumbs = 100;
  // Message events (no exception) carry the capturing thread's stack.
  bool attach_stacktrace = false;
  // Runs on every event just before it is sent.
  BeforeSend before_send;
  // Builds the transport once, when the client starts. Unset: the HTTP
  // transport with its defaults.
  TransportFactory transport;
  // How long close() waits for queued events.
  std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(2);
};

// "sentry.quelt/{version}": the client's name towards the collector.
inline constexpr std::string_view kSentryClientVersion = "0.1.0";

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();  // closes
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A DSN, a transport and not closed.
  bool is_enabled() const;
  const ClientOptions& options() const { return options_; }

  // Applies `scope` (when given), completes and sends the event. Returns its
  // id, or kNilEventId when the client is disabled or sampling dropped it.
  std::string capture_event(Event event, const Scope* scope);

  // Waits for the transport's queue; true when it drained within `timeout`
  // (at once when disabled).
  bool flush(std::chrono::milliseconds timeout);
  // Flushes for up to shutdown_timeout and stops the transport. Idempotent.
  void close();

 private:
  ClientOptions options_;  // constant after construction (defaults applied)
  mutable std::mutex mu_;
  std::shared_ptr<Transport> transport_;  // guarded by mu_; null once closed or when disabled
};

}  // namespace quelt::sentry
