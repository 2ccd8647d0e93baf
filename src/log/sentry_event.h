#pragma once
// The event model of the Sentry protocol as this program sends it: message
// events with tags, extra values, contexts, breadcrumbs and a fingerprint,
// their JSON form, and the envelope that carries one event to the collector.
// Pure functions over plain values; thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/sentry_dsn.h"
#include "platform/json.h"

namespace quelt::sentry {

enum class Level { Debug, Info, Warning, Error, Fatal };

// "debug", "info", "warning", "error", "fatal".
std::string_view level_name(Level level);

using Timestamp = std::chrono::system_clock::time_point;

struct Breadcrumb {
  Timestamp timestamp = std::chrono::system_clock::now();
  std::string type = "default";
  std::string category;  // empty: not sent
  Level level = Level::Info;
  std::optional<std::string> message;
  json::Value data = json::Value::object();  // sent when not empty
};

// The user an event is about. Only masked or opaque values go here.
struct User {
  std::optional<std::string> id{};
  std::optional<std::string> email{};
  bool operator==(const User&) const = default;
};

struct ExceptionValue {
  std::string type;
  std::string value;
};

// The id of "no event": what a capture returns when nothing was sent.
inline constexpr std::string_view kNilEventId = "00000000000000000000000000000000";

struct Event {
  std::string event_id;  // 32 lower-case hex digits; empty: assigned when captured
  Timestamp timestamp = std::chrono::system_clock::now();
  Level level = Level::Error;
  std::optional<std::string> message;
  std::optional<std::string> logentry_message;  // the message of the log entry
  std::optional<std::string> logger;
  std::vector<ExceptionValue> exceptions;
  // The grouping key; the default marker lets the collector group by itself.
  std::vector<std::string> fingerprint = {"{{ default }}"};
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::map<std::string, std::string> tags;
  std::optional<User> user;
  json::Value extra = json::Value::object();
  json::Value contexts = json::Value::object();
  std::vector<Breadcrumb> breadcrumbs;
  // Return addresses of the capturing thread, innermost first; sent as the
  // current thread's stack trace when not empty.
  std::vector<std::uintptr_t> stack_frames;
};

// A fresh random event id (32 lower-case hex digits).
std::string new_event_id();
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of a 32-digit id, as logs show it.
std::string hyphenated_event_id(std::string_view id);

// The event's JSON payload. Empty optionals and empty maps are left out.
json::OrderedValue event_json(const Event& event, std::string_view sdk_version);

// An envelope holding the one event: its header line (event id, DSN and the
// time of sending), the item header and the payload, each ending in "\n".
std::string event_envelope(const Event& event, const Dsn& dsn, std::string_view sdk_version,
                           Timestamp sent_at = std::chrono::system_clock::now());

}  // namespace quelt::sentry
