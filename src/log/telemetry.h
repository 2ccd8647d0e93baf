#pragma once
// The program's telemetry: one Sentry-protocol client per process, set up
// once by the front end, carrying the application's identity (release,
// environment, application tags) on every event, and scrubbing every event
// before it leaves (telemetry_before_send).
//
// TELEMETRY_GUARD is the process's once-set slot for the client and its
// scopes. Telemetry counts as initialised once the slot is filled (also when
// the client turned out disabled); no call empties it. Code that changes
// telemetry tags may test it first (telemetry_initialized()); every scope
// change and capture is a no-op while no enabled client is in the slot.
//
// Everything here is thread-safe. A TelemetryGuard other than the process's
// is for tests: it closes its client when destroyed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/sentry_client.h"
#include "log/sentry_event.h"
#include "log/sentry_hub.h"
#include "log/sentry_scope.h"
#include "log/sentry_transport.h"
#include "platform/json.h"

namespace quelt {

// The short commit id of this build (7 lower-case hex digits; "0000000"
// when the build could not tell).
extern const std::string_view BUILD_GIT_HASH;

// What the front end hands to init_telemetry.
struct TelemetryInit {
  std::string app_id{};        // tag app.id; the release's first part
  std::string display_name{};  // tag app.display_name
  std::string version{};       // tag app.version; empty: no release
  std::string brand{};         // tag app.brand
  std::string engine{};        // tag app.engine
  std::string platform{};      // tag platform
  std::string environment{};   // the events' environment; empty: the client's default
  std::string config_url{};    // tag oss.config_url, redacted; URLs separated by ","
};

// The once-set slot of a telemetry client and its scopes.
class TelemetryGuard {
 public:
  TelemetryGuard() = default;
  ~TelemetryGuard();  // closes the client
  TelemetryGuard(const TelemetryGuard&) = delete;
  TelemetryGuard& operator=(const TelemetryGuard&) = delete;

  // The slot is filled.
  bool is_set() const { return hub_.load() != nullptr; }
  // The slot holds an enabled client.
  bool is_active() const;
  // Fills the slot; when it was filled already, `hub`'s client is closed and
  // dropped and the result is false.
  bool fill(std::unique_ptr<sentry::Hub> hub);
  // The slot's hub; null while empty. Lives as long as the guard.
  sentry::Hub* hub() const { return hub_.load(); }

  // Scope changes and captures on the calling thread's current scope.
  void set_tag(std::string_view key, std::string_view value);
  void remove_tag(std::string_view key);
  void set_extra(std::string_view key, json::Value value);
  void remove_extra(std::string_view key);
  // The user of later events (none removes it).
  void set_user(std::optional<sentry::User> user);
  void add_breadcrumb(sentry::Breadcrumb crumb);
  // The event id, or sentry::kNilEventId when nothing was sent.
  std::string capture_message(std::string text, sentry::Level level);
  std::string capture_event(sentry::Event event);
  // See sentry::Hub::with_scope.
  void with_scope(const std::function<void(sentry::Scope&)>& configure,
                  const std::function<void()>& body);
  // Waits until the client has sent its queue or `timeout` passed; returns
  // at once while the slot is empty.
  void flush(std::chrono::milliseconds timeout);

 private:
  std::atomic<sentry::Hub*> hub_{nullptr};  // owned; set at most once
};

// The process's slot. Never destroyed: the client lives until the process
// ends, and the front end drains it with flush_telemetry before exiting.
extern TelemetryGuard& TELEMETRY_GUARD;

// TELEMETRY_GUARD is filled.
bool telemetry_initialized();

// The DSN the front end sets up with: QUELT_TELEMETRY_DSN when set and
// valid UTF-8 (an empty value included, which switches telemetry off), else
// the build's default DSN.
std::string telemetry_dsn_from_environment();
// The build's default DSN, assembled from its tables for this call.
std::string built_in_telemetry_dsn();

// Sets up telemetry in TELEMETRY_GUARD: true when this call set up an
// enabled client; false for an empty DSN (INFO line), a slot filled before
// (DEBUG line), a DSN that does not parse (ERROR line "[telemetry] dsn
// 解析失败" with the field `error`) and a client that is not enabled (ERROR
// line; the slot stays filled). On success the ten application tags are set,
// the start-up self-test is sent when QUELT_TELEMETRY_SELF_TEST is set, and
// a handler is installed that reports a fatal termination (an uncaught
// exception) and flushes before the process ends.
bool init_telemetry(std::string dsn, TelemetryInit init);

// The same into a given slot, with a transport factory of the caller's
// choice (unset: make_telemetry_transport). Installs no termination handler.
bool init_telemetry(TelemetryGuard& guard, std::string dsn, TelemetryInit init,
                    sentry::TransportFactory transport = {});

// The before-send hook: redacts e-mail addresses and URLs in the message,
// the log entry's message and the breadcrumbs (their messages and text data
// values); for an event without exception, sets the fingerprint to the
// message (else the log entry's message) with every run of ASCII digits
// written as one "N", cut to 200 characters. Never drops an event.
sentry::Event telemetry_before_send(sentry::Event event);

// The transport: HTTP straight to the collector (never through a proxy),
// 10 s per request.
std::unique_ptr<sentry::Transport> make_telemetry_transport(const sentry::ClientOptions& options);

// Sends one message event at level error ("quelt telemetry test from FFI"
// when `message` is empty) and logs INFO "[telemetry] test event sent" with
// `event_id` (the nil id when telemetry is off).
void send_telemetry_test_event(std::string_view message);
void send_telemetry_test_event(TelemetryGuard& guard, std::string_view message);

// Removes the user and the tags user.plan and user.expire, and logs INFO
// "[telemetry] user context cleared".
void clear_user_context();
void clear_user_context(TelemetryGuard& guard);

// Removes the tags panel.base_url and subscription.url and the extra values
// subscription.node_count, subscription.current_node,
// subscription.traffic_used_gb and subscription.traffic_total_gb, and logs
// INFO "[telemetry] subscription context cleared".
void clear_subscription_context();
void clear_subscription_context(TelemetryGuard& guard);

// Waits at most `timeout_ms` for queued events to be sent.
void flush_telemetry(std::uint32_t timeout_ms);

}  // namespace quelt
