/*
 * Turns log events into telemetry. Each event is first filtered by level. An error then becomes a
 * captured event through the guard, and a warning or info line becomes a breadcrumb on the calling
 * thread's scope. field_json turns a field's stored text back into a typed JSON value, so numbers
 * and booleans reach the collector as JSON numbers and booleans.
 */
#include "log/telemetry_output.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/redact.h"

namespace quelt {
namespace {

constexpr std::string_view kFieldsContext = "log fields";

// Succeeds only when from_chars consumes the whole text. "12abc", an empty text or an out-of-range
// value gives none, and the caller then keeps the text.
template <class T>
std::optional<T> number_of(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

sentry::Level telemetry_level(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return sentry::Level::Error;
    case log::Level::Warn:
      return sentry::Level::Warning;
    case log::Level::Info:
      return sentry::Level::Info;
    case log::Level::Debug:
    case log::Level::Trace:
      return sentry::Level::Debug;
  }
  // Reached only for a level value outside the enumerators.
  return sentry::Level::Info;
}

// Secrets that slipped into a field's text (a URL with a token, a document
// preview with a password) stay out of the event.
std::string redacted(std::string_view text) {
  return redact_credential_fields(redact_sensitive(text).view());
}

}  // namespace

json::Value field_json(const log::Field& field) {
  switch (field.kind) {
    case log::Field::Kind::Integer:
      if (auto v = number_of<std::int64_t>(field.text)) return *v;
      break;
    case log::Field::Kind::Unsigned:
      if (auto v = number_of<std::uint64_t>(field.text)) return *v;
      break;
    case log::Field::Kind::Float:
      if (auto v = number_of<double>(field.text)) return *v;
      break;
    case log::Field::Kind::Bool:
      // Any text other than exactly "true", such as "True" or "1", becomes false.
      return field.text == "true";
    case log::Field::Kind::Text:
      break;
  }
  return field.text;
}

void TelemetryLogOutput::write(const log::Event& event) {
  // Filtered levels return before the slot is even read.
  if (event.level == log::Level::Debug || event.level == log::Level::Trace) return;
  if (!telemetry_.is_active()) return;

  if (event.level == log::Level::Error) {
    sentry::Event report;
    report.level = sentry::Level::Error;
    report.message = event.message;
    report.logger = event.target;
    json::Value fields = json::Value::object();
    for (const log::Field& field : event.fields) {
      // Only Text fields pass through both redactions; typed fields are converted as they are. A
      // repeated key overwrites, so the last field with that key wins.
      fields[field.key] = field.kind == log::Field::Kind::Text ? json::Value(redacted(field.text))
                                                               : field_json(field);
    }
    // An event without fields gets no "log fields" context at all, rather than an empty object.
    if (!fields.empty()) report.contexts[std::string(kFieldsContext)] = std::move(fields);
    telemetry_.capture_event(std::move(report));
    return;
  }

  sentry::Breadcrumb crumb;
  crumb.type = "log";
  crumb.category = event.target;
  crumb.level = telemetry_level(event.level);
  crumb.message = event.message;
  // Breadcrumb field values are stored here without the redaction that error fields get.
  for (const log::Field& field : event.fields) crumb.data[field.key] = field_json(field);
  telemetry_.add_breadcrumb(std::move(crumb));
}

}  // namespace quelt
