#include "log/log_outputs.h"

#include <string>

#include "log/diagnostics.h"

namespace quelt {
namespace {

// Reused per thread so a line costs no allocation once the buffer has grown.
thread_local std::string tl_line;

}  // namespace

void FileLogOutput::write(const log::Event& event) {
  tl_line.clear();
  append_event_line(tl_line, event, LineStyle::Plain, LogClock::now());
  EncryptedWriterGuard guard(writer_);
  guard.write(tl_line);
}

void ConsoleLogOutput::write(const log::Event& event) {
  tl_line.clear();
  append_event_line(tl_line, event, style_, LogClock::now());
  write_log_diagnostic(tl_line);
}

}  // namespace quelt
