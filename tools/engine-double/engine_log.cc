/*
 * Formats and prints log lines. write() filters by the current level, emit() builds one
 * time/level/msg line from a timestamp and a quoted message, and put() sends the finished line to
 * standard output while holding mu_, so lines from different threads never interleave. fatal() and
 * raw() skip the level check.
 */
#include "engine_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace engine_double {
namespace {

// Local time with nanoseconds, trailing zeros trimmed, and the zone offset:
// Go's "2006-01-02T15:04:05.999999999Z07:00".
std::string timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  // Whole seconds get no fraction; otherwise 123000000 ns prints as ".123000000" and the trailing
  // zeros are trimmed to ".123".
  if (now.tv_nsec != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof(fraction), ".%09ld", now.tv_nsec);
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is seconds east of UTC: 19800 gives 330 minutes and prints "+05:30", and zero prints
  // "Z".
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return out + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// Go's %q for a message: quotes, backslashes and control characters escaped,
// other bytes (UTF-8 text) kept.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Remaining control bytes and DEL become \xNN, for example 0x1b as "\x1b"; bytes 0x80 and
        // above are not below 0x20 after the unsigned cast, so they pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof(hex), "\\x%02x", static_cast<unsigned char>(c));
          out += hex;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Silent:
      return "silent";
  }
  // Reached only for a value outside the listed enumerators.
  return "info";
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
  // Matching is exact and case-sensitive, so "Info" or "warn" gives nullopt.
  for (const LogLevel level :
       {LogLevel::Debug, LogLevel::Info, LogLevel::Warning, LogLevel::Error, LogLevel::Silent}) {
    if (name == log_level_name(level)) return level;
  }
  return std::nullopt;
}

void EngineLog::set_level(LogLevel level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

void EngineLog::write(LogLevel level, std::string_view message) {
  {
    std::lock_guard lock(mu_);
    // Enum order is severity order, so at Warning both Debug and Info are dropped. The lock is
    // released before emit() because put() locks the same non-recursive mutex.
    if (level_ == LogLevel::Silent || level < level_) return;
  }
  emit(log_level_name(level), message);
}

void EngineLog::fatal(std::string_view message) { emit("fatal", message); }

void EngineLog::raw(std::string_view line) { put(std::string(line) + "\n"); }

void EngineLog::emit(std::string_view level, std::string_view message) {
  put("time=\"" + timestamp() + "\" level=" + std::string(level) + " msg=" + quoted(message) +
      "\n");
}

void EngineLog::put(std::string line) {
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    // Loops over partial writes and retries on EINTR; any other error, or a write of zero bytes,
    // drops the rest of the line.
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads our output any more; keep running
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace engine_double
