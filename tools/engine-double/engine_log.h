#pragma once
// What the stand-in engine prints: one line per event on standard output in
// mihomo's form, time="2024-05-01T10:00:00.123+08:00" level=info msg="...",
// each line written whole with one write so a reader of the pipe never sees
// half a line. Thread-safe.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace engine_double {

// mihomo's level names: "debug", "info", "warning", "error", "silent".
enum class LogLevel { Debug, Info, Warning, Error, Silent };

std::optional<LogLevel> parse_log_level(std::string_view name);
std::string_view log_level_name(LogLevel level);

class EngineLog {
 public:
  // Lines below this level are dropped; Silent drops every levelled line.
  void set_level(LogLevel level);

  void debug(std::string_view message) { write(LogLevel::Debug, message); }
  void info(std::string_view message) { write(LogLevel::Info, message); }
  void warning(std::string_view message) { write(LogLevel::Warning, message); }
  void error(std::string_view message) { write(LogLevel::Error, message); }
  // Printed whatever the level, as the engine does with a fatal error.
  void fatal(std::string_view message);
  // A line printed exactly as given, unfiltered.
  void raw(std::string_view line);

 private:
  void write(LogLevel level, std::string_view message);
  void emit(std::string_view level_name, std::string_view message);
  void put(std::string line);

  std::mutex mu_;
  LogLevel level_ = LogLevel::Info;  // guarded by mu_
};

}  // namespace engine_double
