/*
 * Connects the program to the telemetry hub. A process-wide TelemetryGuard holds one Hub pointer
 * atomically. init_telemetry fills it once, and each guard method forwards to the hub or falls
 * back to a no-op or kNilEventId. Initialization parses the DSN and builds client options with
 * telemetry_before_send, which redacts text and derives a fingerprint, plus a direct HTTP
 * transport. It then tags the current scope with app facts. The public overload also installs a
 * terminate handler that reports a fatal event and flushes.
 */
#include "log/telemetry.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/panel_error_text.h"
#include "foundation/redact.h"
#include "foundation/storage_crypto.h"
#include "foundation/storage_secret.h"
#include "log/telemetry_build_settings.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/system_info.h"

namespace quelt {

// The build settings' git hash goes into the release string, the git.hash tag and the self-test
// message.
const std::string_view BUILD_GIT_HASH = telemetry_build::kGitHash;

namespace {

constexpr std::string_view kTarget = "proxy_log::telemetry";
constexpr std::size_t kMaxBreadcrumbs = 500;
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::chrono::seconds kShutdownTimeout{2};
// Fingerprints are cut to 200 characters by take_chars after digit folding.
constexpr std::size_t kFingerprintChars = 200;
constexpr std::string_view kDefaultTestMessage = "quelt telemetry test from FFI";

// Each maximal run of ASCII digits becomes one "N", so that events that
// differ only in numbers (ports, counts, ids) group together.
std::string digits_folded(std::string_view text) {
  // The output is never longer than the input. For example, "port 8080 failed 3 times" becomes
  // "port N failed N times".
  std::string out;
  out.reserve(text.size());
  bool in_digits = false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && !in_digits) out += 'N';
    if (!digit) out += c;
    in_digits = digit;
  }
  return out;
}

void redact_in_place(std::string& text) {
  RedactedText redacted = redact_emails_and_urls(text);
  // text is reassigned only when the redaction made a changed copy.
  if (redacted.owns_copy()) text = redacted.str();
}

// A nil id is logged as 00000000-0000-0000-0000-000000000000.
std::string logged_event_id(std::string_view id) { return sentry::hyphenated_event_id(id); }

// Reports the termination (an uncaught exception, or an explicit
// std::terminate) as a fatal event and gives the transport a moment to send
// it, then lets the previous handler end the process.
std::terminate_handler previous_terminate = nullptr;

void report_termination() {
  // A second termination, for example one raised while reporting, skips the report and goes
  // straight to the previous handler.
  static std::atomic<bool> reporting{false};
  if (!reporting.exchange(true) && TELEMETRY_GUARD.is_active()) {
    sentry::Event event;
    event.level = sentry::Level::Fatal;
    std::string what = "terminate called without an active exception";
    // The exception is rethrown only to read its what() text.
    if (std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
    }
    event.exceptions.push_back({.type = "std::terminate", .value = std::move(what)});
    TELEMETRY_GUARD.capture_event(std::move(event));
    // This waits up to 2 s for the fatal event to leave the queue.
    TELEMETRY_GUARD.flush(kShutdownTimeout);
  }
  // std::abort runs when there is no previous handler or when it returns.
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

TelemetryGuard::~TelemetryGuard() {
  // The exchange lets only one caller take the hub. The client is closed before the hub is
  // deleted.
  sentry::Hub* hub = hub_.exchange(nullptr);
  if (hub == nullptr) return;
  if (hub->client() != nullptr) hub->client()->close();
  delete hub;
}

bool TelemetryGuard::is_active() const {
  sentry::Hub* h = hub();
  return h != nullptr && h->is_active();
}

bool TelemetryGuard::fill(std::unique_ptr<sentry::Hub> hub) {
  sentry::Hub* expected = nullptr;
  // The first fill wins and takes ownership. A losing hub's client is closed, and the hub is freed
  // by its unique_ptr.
  if (hub_.compare_exchange_strong(expected, hub.get())) {
    hub.release();
    return true;
  }
  if (hub->client() != nullptr) hub->client()->close();
  return false;
}

void TelemetryGuard::set_tag(std::string_view key, std::string_view value) {
  // The lambda captures by reference; configure_scope runs it before returning.
  if (sentry::Hub* h = hub()) h->configure_scope([&](sentry::Scope& s) { s.set_tag(key, value); });
}

void TelemetryGuard::remove_tag(std::string_view key) {
  if (sentry::Hub* h = hub()) h->configure_scope([&](sentry::Scope& s) { s.remove_tag(key); });
}

void TelemetryGuard::set_extra(std::string_view key, json::Value value) {
  if (sentry::Hub* h = hub()) {
    h->configure_scope([&](sentry::Scope& s) { s.set_extra(key, std::move(value)); });
  }
}

void TelemetryGuard::remove_extra(std::string_view key) {
  if (sentry::Hub* h = hub()) h->configure_scope([&](sentry::Scope& s) { s.remove_extra(key); });
}

void TelemetryGuard::set_user(std::optional<sentry::User> user) {
  if (sentry::Hub* h = hub()) {
    h->configure_scope([&](sentry::Scope& s) { s.set_user(std::move(user)); });
  }
}

void TelemetryGuard::add_breadcrumb(sentry::Breadcrumb crumb) {
  if (sentry::Hub* h = hub()) h->add_breadcrumb(std::move(crumb));
}

std::string TelemetryGuard::capture_message(std::string text, sentry::Level level) {
  sentry::Hub* h = hub();
  return h != nullptr ? h->capture_message(std::move(text), level)
                      : std::string(sentry::kNilEventId);
}

std::string TelemetryGuard::capture_event(sentry::Event event) {
  sentry::Hub* h = hub();
  return h != nullptr ? h->capture_event(std::move(event)) : std::string(sentry::kNilEventId);
}

void TelemetryGuard::with_scope(const std::function<void(sentry::Scope&)>& configure,
                                const std::function<void()>& body) {
  if (sentry::Hub* h = hub()) {
    h->with_scope(configure, body);
  } else {
    // With no hub, body still runs, just without a pushed scope.
    body();
  }
}

void TelemetryGuard::flush(std::chrono::milliseconds timeout) {
  if (sentry::Hub* h = hub()) h->flush(timeout);
}

// Allocated with new and bound to a reference, so static destruction at exit does not destroy it,
// and the terminate handler can still use it.
TelemetryGuard& TELEMETRY_GUARD = *new TelemetryGuard();

bool telemetry_initialized() { return TELEMETRY_GUARD.is_set(); }

std::string built_in_telemetry_dsn() {
  std::string dsn(telemetry_build::kDsnSize, '\0');
  // Each byte is the XOR of the two tables' bytes at j, stored at the mirrored position kDsnSize -
  // 1 - j.
  for (std::size_t j = 0; j < telemetry_build::kDsnSize; ++j) {
    dsn[telemetry_build::kDsnSize - 1 - j] =
        static_cast<char>(telemetry_build::kDsnTableA[j] ^ telemetry_build::kDsnTableB[j]);
  }
  return dsn;
}

std::string telemetry_dsn_from_environment() {
  // The variable is used when present; otherwise the built-in DSN is used.
  if (auto dsn = sys::environment_text("QUELT_TELEMETRY_DSN")) return *dsn;
  return built_in_telemetry_dsn();
}

sentry::Event telemetry_before_send(sentry::Event event) {
  if (event.message) redact_in_place(*event.message);
  if (event.logentry_message) redact_in_place(*event.logentry_message);
  for (sentry::Breadcrumb& crumb : event.breadcrumbs) {
    if (crumb.message) redact_in_place(*crumb.message);
    // Only string values directly inside an object are redacted; nested values and non-object data
    // are left alone.
    if (!crumb.data.is_object()) continue;
    for (auto& [key, value] : crumb.data.items()) {
      if (value.is_string()) redact_in_place(value.get_ref<std::string&>());
    }
  }

  // Events with exceptions keep the fingerprint they already have.
  if (!event.exceptions.empty()) return event;
  const std::string* source = nullptr;
  if (event.message) {
    source = &*event.message;
  } else if (event.logentry_message) {
    source = &*event.logentry_message;
  }
  if (source == nullptr || source->empty()) return event;
  event.fingerprint = {take_chars(digits_folded(*source), kFingerprintChars)};
  return event;
}

std::unique_ptr<sentry::Transport> make_telemetry_transport(const sentry::ClientOptions& options) {
  // Without a DSN no transport is made.
  if (!options.dsn) return nullptr;
  // The HTTP layer never takes a proxy from the environment and this request
  // names none, so reports go straight to the collector, never through the
  // local proxy engine.
  return sentry::make_http_transport(
      *options.dsn, {.request_timeout = kRequestTimeout,
                     .client_name = fmt::format("sentry.quelt/{}", sentry::kSentryClientVersion)});
}

bool init_telemetry(TelemetryGuard& guard, std::string dsn, TelemetryInit init,
                    sentry::TransportFactory transport) {
  if (dsn.empty()) {
    log::info(kTarget, "[telemetry] dsn 为空，跳过 sentry 初始化");
    return false;
  }
  // A repeated call returns false and leaves the first hub in place.
  if (guard.is_set()) {
    log::debug(kTarget, "[telemetry] 已初始化，忽略重复调用（每命令重入属预期）");
    return false;
  }
  auto parsed = sentry::parse_dsn(dsn);
  if (!parsed) {
    log::error(kTarget, "[telemetry] dsn 解析失败", {{"error", parsed.error().message()}});
    return false;
  }

  std::optional<std::string> release;
  if (!init.version.empty()) {
    release = fmt::format("{}@{}+{}", init.app_id, init.version, BUILD_GIT_HASH);
  }
  sentry::ClientOptions options{
      .dsn = std::move(*parsed),
      .release = std::move(release),
      .environment =
          init.environment.empty() ? std::nullopt : std::optional<std::string>(init.environment),
      .sample_rate = 1.0,
      .traces_sample_rate = 0.0,
      .max_breadcrumbs = kMaxBreadcrumbs,
      .attach_stacktrace = true,
      .before_send = telemetry_before_send,
      .transport =
          transport ? std::move(transport) : sentry::TransportFactory(make_telemetry_transport),
      .shutdown_timeout = kShutdownTimeout};

  auto client = std::make_shared<sentry::Client>(std::move(options));
  // These are read before the client moves into the hub.
  const bool enabled = client->is_enabled();
  const std::string environment = client->options().environment.value_or("");
  // The guard is filled even when the client is disabled. It is then set but inactive, so later
  // calls are ignored and guard methods do nothing.
  guard.fill(std::make_unique<sentry::Hub>(std::move(client)));
  if (!enabled) {
    log::error(kTarget, "[telemetry] sentry::init 返回 disabled 客户端");
    return false;
  }

  // Only masked forms of the storage key and IV, and a redacted config URL, go into tags and logs.
  const std::string key_fp = mask_middle(storage_key_bytes());
  const std::string iv_fp = mask_middle(storage_iv_bytes());
  const std::string config_url = redact_sensitive(init.config_url).str();
  if (sentry::Hub* hub = guard.hub()) {
    hub->configure_scope([&](sentry::Scope& scope) {
      scope.set_tag("app.id", init.app_id);
      scope.set_tag("app.display_name", init.display_name);
      scope.set_tag("app.version", init.version);
      scope.set_tag("app.brand", init.brand);
      scope.set_tag("app.engine", init.engine);
      scope.set_tag("platform", init.platform);
      scope.set_tag("git.hash", BUILD_GIT_HASH);
      scope.set_tag("secret.aes_key_fp", key_fp);
      scope.set_tag("secret.aes_iv_fp", iv_fp);
      scope.set_tag("oss.config_url", config_url);
    });
  }

  // A self-test message is sent only when the variable is present.
  if (sys::environment_text("QUELT_TELEMETRY_SELF_TEST")) {
    const std::string id =
        guard.capture_message(fmt::format("[telemetry] startup self-test platform={} git={}",
                                          init.platform, BUILD_GIT_HASH),
                              sentry::Level::Info);
    log::info(kTarget, "[telemetry] self-test sent", {{"event_id", logged_event_id(id)}});
  }

  log::info(kTarget, "[telemetry] sentry initialized",
            {{"platform", init.platform},
             {"app_id", init.app_id},
             {"brand", init.brand},
             {"engine", init.engine},
             {"version", init.version},
             {"env", environment},
             {"key_fp", key_fp}});
  return true;
}

bool init_telemetry(std::string dsn, TelemetryInit init) {
  const bool ok = init_telemetry(TELEMETRY_GUARD, std::move(dsn), std::move(init));
  // The handler is installed only after a successful init through this overload. The previous
  // handler is saved so report_termination can chain to it.
  if (ok) previous_terminate = std::set_terminate(report_termination);
  return ok;
}

void send_telemetry_test_event(TelemetryGuard& guard, std::string_view message) {
  // An empty message is replaced by the default test text.
  std::string text(message.empty() ? kDefaultTestMessage : message);
  const std::string id = guard.capture_message(std::move(text), sentry::Level::Error);
  log::info(kTarget, "[telemetry] test event sent", {{"event_id", logged_event_id(id)}});
}

void send_telemetry_test_event(std::string_view message) {
  send_telemetry_test_event(TELEMETRY_GUARD, message);
}

void clear_user_context(TelemetryGuard& guard) {
  if (sentry::Hub* hub = guard.hub()) {
    hub->configure_scope([](sentry::Scope& scope) {
      // Only the user and the two user.* tags are removed; all other tags stay.
      scope.set_user(std::nullopt);
      scope.remove_tag("user.plan");
      scope.remove_tag("user.expire");
    });
  }
  log::info(kTarget, "[telemetry] user context cleared");
}

void clear_user_context() { clear_user_context(TELEMETRY_GUARD); }

void clear_subscription_context(TelemetryGuard& guard) {
  if (sentry::Hub* hub = guard.hub()) {
    hub->configure_scope([](sentry::Scope& scope) {
      scope.remove_tag("panel.base_url");
      scope.remove_tag("subscription.url");
      // These four extras are removed along with the two tags above.
      for (std::string_view key :
           {"subscription.node_count", "subscription.current_node", "subscription.traffic_used_gb",
            "subscription.traffic_total_gb"}) {
        scope.remove_extra(key);
      }
    });
  }
  log::info(kTarget, "[telemetry] subscription context cleared");
}

void clear_subscription_context() { clear_subscription_context(TELEMETRY_GUARD); }

void flush_telemetry(std::uint32_t timeout_ms) {
  // The flush result is ignored; this waits at most timeout_ms.
  TELEMETRY_GUARD.flush(std::chrono::milliseconds(timeout_ms));
}

}  // namespace quelt
