#pragma once
// The logging machinery's own notes (a failed write, a renamed log file, a
// refused filter directive) go to standard error, never into a log file or
// through the logging pipeline that they are about.

#include <functional>
#include <string_view>

namespace quelt {

// Writes `text` as it is to standard error in one write call (the caller
// supplies the line feed). Failures are ignored.
void write_log_diagnostic(std::string_view text);

// Where a component sends its notes; write_log_diagnostic unless a test
// gives another.
using DiagnosticSink = std::function<void(std::string_view)>;

}  // namespace quelt
