/*
 * Turns the event model into the collector's wire format. event_json writes one ordered JSON
 * object per Event, leaving out empty optional fields and empty collections, and calls
 * breadcrumb_json for each breadcrumb. event_envelope wraps that payload in three
 * newline-terminated lines: a header with the id, the rebuilt DSN and the send time, then an item
 * header with the payload's byte length, then the payload. new_event_id and hyphenated_event_id
 * create ids and format them for display. Every function works only on its arguments, so no state
 * is shared.
 */
#include "log/sentry_event.h"

#include <fmt/format.h>

#include <ctime>
#include <random>
#include <utility>

#include "foundation/hex_text.h"
#include "platform/crypto.h"

namespace quelt::sentry {
namespace {

// Sent as sdk.name in every payload, next to the version the caller passes to event_json.
constexpr std::string_view kSdkName = "sentry.quelt";

// Gives fractional seconds since the epoch, so 1500 ms becomes 1.5. Payload timestamps use this
// numeric form, while the envelope header uses rfc3339_utc.
double unix_seconds(Timestamp t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// "2024-05-06T07:08:09.123Z".
std::string rfc3339_utc(Timestamp t) {
  // Seconds and the millisecond field both come from one truncated count. For example, 5123 ms
  // gives seconds 5 and ".123".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  // tm_year counts from 1900 and tm_mon from 0, which is why the format adds 1900 and 1.
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms.count() % 1000);
}

// Keys appear in insertion order because this is an OrderedValue. An empty category, a missing
// message or empty data is left out.
json::OrderedValue breadcrumb_json(const Breadcrumb& crumb) {
  json::OrderedValue out = json::OrderedValue::object();
  out["timestamp"] = unix_seconds(crumb.timestamp);
  out["type"] = crumb.type;
  if (!crumb.category.empty()) out["category"] = crumb.category;
  out["level"] = level_name(crumb.level);
  if (crumb.message) out["message"] = *crumb.message;
  // If data is not an object, it is dropped entirely, even when it is non-empty.
  if (crumb.data.is_object() && !crumb.data.empty()) out["data"] = crumb.data;
  return out;
}

}  // namespace

// Every enumerator has a case. The trailing return runs only for a value outside the enum, such as
// a cast integer, which is then reported as "error".
std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
  }
  return "error";
}

std::string new_event_id() {
  // The preferred path takes 16 bytes from the platform random source, which become 32 hex digits.
  if (auto bytes = crypto::random_bytes(16)) return lower_hex(*bytes);
  // The OS random source failed: an id only has to be unique enough to tell
  // events apart at the collector.
  std::random_device device;
  // The seed puts random_device output in the high 32 bits and XORs in steady-clock ticks, so two
  // fallback calls still seed differently.
  std::mt19937_64 engine(
      (static_cast<std::uint64_t>(device()) << 32) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Two 64-bit draws, each zero-padded to 16 hex digits, give the same 32-digit shape as the
  // crypto path.
  return fmt::format("{:016x}{:016x}", engine(), engine());
}

std::string hyphenated_event_id(std::string_view id) {
  // Only ids of exactly 32 characters are split 8-4-4-4-12; anything else, including the empty
  // string, is returned unchanged. The characters are not checked.
  if (id.size() != 32) return std::string(id);
  return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4),
                     id.substr(16, 4), id.substr(20));
}

json::OrderedValue event_json(const Event& event, std::string_view sdk_version) {
  json::OrderedValue out = json::OrderedValue::object();
  // Fields are written in a fixed order. platform is always "native", and fingerprint is always
  // written, even when its vector is empty.
  out["event_id"] = event.event_id;
  out["timestamp"] = unix_seconds(event.timestamp);
  out["platform"] = "native";
  out["level"] = level_name(event.level);
  if (event.logger) out["logger"] = *event.logger;
  if (event.message) out["message"] = *event.message;
  // The log-entry text is nested as {"logentry": {"message": ...}}.
  if (event.logentry_message) out["logentry"] = {{"message", *event.logentry_message}};
  out["fingerprint"] = event.fingerprint;
  if (event.release) out["release"] = *event.release;
  if (event.environment) out["environment"] = *event.environment;
  if (!event.tags.empty()) {
    json::OrderedValue tags = json::OrderedValue::object();
    // event.tags is a std::map, so the tags come out sorted by key.
    for (const auto& [key, value] : event.tags) tags[key] = value;
    out["tags"] = std::move(tags);
  }
  // A set user with neither id nor email still produces "user": {}.
  if (event.user) {
    json::OrderedValue user = json::OrderedValue::object();
    if (event.user->id) user["id"] = *event.user->id;
    if (event.user->email) user["email"] = *event.user->email;
    out["user"] = std::move(user);
  }
  // extra and contexts are sent only when they are non-empty objects; any other JSON type is
  // dropped.
  if (event.extra.is_object() && !event.extra.empty()) out["extra"] = event.extra;
  if (event.contexts.is_object() && !event.contexts.empty()) out["contexts"] = event.contexts;
  if (!event.breadcrumbs.empty()) {
    json::OrderedValue values = json::OrderedValue::array();
    for (const Breadcrumb& crumb : event.breadcrumbs) values.push_back(breadcrumb_json(crumb));
    out["breadcrumbs"] = {{"values", std::move(values)}};
  }
  if (!event.exceptions.empty()) {
    json::OrderedValue values = json::OrderedValue::array();
    for (const ExceptionValue& e : event.exceptions) {
      // Only type and value are sent for each exception.
      values.push_back({{"type", e.type}, {"value", e.value}});
    }
    out["exception"] = {{"values", std::move(values)}};
  }
  if (!event.stack_frames.empty()) {
    // The protocol lists frames from the outermost caller inwards.
    json::OrderedValue frames = json::OrderedValue::array();
    // Frames are stored innermost first and sent in reverse. For example, {a, b, c} becomes frames
    // c, b, a.
    for (auto it = event.stack_frames.rbegin(); it != event.stack_frames.rend(); ++it) {
      // "{:#x}" gives lower-case hex with a 0x prefix, so 4096 becomes "0x1000".
      frames.push_back({{"instruction_addr", fmt::format("{:#x}", *it)}});
    }
    // All frames go into a single thread entry marked current.
    json::OrderedValue thread = {{"current", true},
                                 {"stacktrace", {{"frames", std::move(frames)}}}};
    out["threads"] = {{"values", json::OrderedValue::array({std::move(thread)})}};
  }
  out["sdk"] = {{"name", kSdkName}, {"version", sdk_version}};
  return out;
}

std::string event_envelope(const Event& event, const Dsn& dsn, std::string_view sdk_version,
                           Timestamp sent_at) {
  json::OrderedValue header = json::OrderedValue::object();
  header["event_id"] = event.event_id;
  header["sent_at"] = rfc3339_utc(sent_at);
  header["dsn"] = fmt::format("{}://{}@{}{}{}/{}", dsn.scheme, dsn.public_key, dsn.host,
                              dsn.port ? fmt::format(":{}", *dsn.port) : std::string(), dsn.path,
                              dsn.project_id);
  // The payload is serialized before the item header because the header needs its byte length.
  const std::string payload = json::dump(event_json(event, sdk_version));
  json::OrderedValue item = json::OrderedValue::object();
  item["type"] = "event";
  // length counts the payload bytes only, not the newline that follows it.
  item["length"] = payload.size();
  // Each part ends in '\n': header line, item line, payload line.
  std::string out = json::dump(header);
  out += '\n';
  out += json::dump(item);
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

}  // namespace quelt::sentry
