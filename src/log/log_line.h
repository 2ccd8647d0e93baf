#pragma once
// The text form of one log event, shared by the file and console outputs:
// "{timestamp} [{LEVEL}] {message} {name}={value} …\n". The message comes
// first as bare text, then the fields in the order the event declares them,
// each as name=value with the value as the call site rendered it; fields
// whose name begins with "log." are left out. Neither the target nor any
// other context appears. Pure; thread-safe.

#include <string>

#include "log/log_time.h"
#include "platform/log.h"

namespace quelt {

enum class LineStyle {
  Plain,            // the file variant, and the console-only mode
  StyledFieldNames  // the console beside the file: field names italic, "=" dimmed
};

[[nodiscard]] std::string format_event_line(const log::Event& event, LineStyle style);
[[nodiscard]] std::string format_event_line(const log::Event& event, LineStyle style,
                                            LogClock::time_point when);
// Appends the line to `out` (which is not cleared).
void append_event_line(std::string& out, const log::Event& event, LineStyle style,
                       LogClock::time_point when);

}  // namespace quelt
