/*
 * Renders one log event as a single text line. append_event_line does the work into a buffer the
 * caller owns, and the two format_event_line overloads wrap it in a fresh string; the shorter
 * overload stamps LogClock::now(). append_separated puts one space between items but none before
 * the first.
 */
#include "log/log_line.h"

#include <string_view>

namespace quelt {
namespace {

constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void append_separated(std::string& out, bool& first, std::string_view text) {
  if (!first) out += ' ';
  first = false;
  out += text;
}

}  // namespace

void append_event_line(std::string& out, const log::Event& event, LineStyle style,
                       LogClock::time_point when) {
  out += format_log_timestamp(when);
  out += " [";
  out += log::level_name(event.level);
  out += "] ";
  bool first = true;
  if (!event.message.empty()) append_separated(out, first, event.message);
  for (const log::Field& field : event.fields) {
    if (field.key.starts_with("log.")) continue;
    // A field keyed "message" prints as bare text without its name, just like the event message.
    if (field.key == "message") {
      append_separated(out, first, field.text);
      continue;
    }
    // This is inlined rather than calling append_separated because the name and "=" must come
    // before the value. For example, message "up" with field port=80 yields "{ts} [{level}] up
    // port=80".
    if (!first) out += ' ';
    first = false;
    if (style == LineStyle::StyledFieldNames) {
      out += kItalic;
      out += field.key;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += field.key;
      out += '=';
    }
    out += field.text;
  }
  out += '\n';
}

std::string format_event_line(const log::Event& event, LineStyle style, LogClock::time_point when) {
  std::string out;
  append_event_line(out, event, style, when);
  return out;
}

std::string format_event_line(const log::Event& event, LineStyle style) {
  return format_event_line(event, style, LogClock::now());
}

}  // namespace quelt
