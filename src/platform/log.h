#pragma once
// The structured logging API every module uses. An event has a level, a
// target (the emitting module's path, e.g. "proxy_config::mutex_ext"), a
// message and ordered fields. Emitted events pass the installed filter, then
// every installed output (file writer, telemetry, console, test capture).
// Until something is installed, events go nowhere.
//
// Thread-safe: emit() may be called from any thread; install/remove calls
// may race with emit(). An emit() already under way when an output is removed
// may still hand that event to it (outputs are shared_ptr-owned, so this is
// safe); events emitted after remove_output() returns never reach it.
// Events emitted from inside an output's write() or flush() on the same
// thread are dropped, so an output that calls logging code cannot recurse.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::log {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A field value keeps its kind so outputs can render it as the peer wants
// (a log line prints text bare; telemetry keeps numbers as numbers).
struct Field {
  enum class Kind { Text, Integer, Unsigned, Float, Bool };

  Field(std::string_view k, std::string_view v) : key(k), kind(Kind::Text), text(v) {}
  Field(std::string_view k, const std::string& v) : key(k), kind(Kind::Text), text(v) {}
  Field(std::string_view k, const char* v) : key(k), kind(Kind::Text), text(v) {}
  Field(std::string_view k, bool v) : key(k), kind(Kind::Bool), text(v ? "true" : "false") {}
  Field(std::string_view k, int v) : Field(k, static_cast<long long>(v)) {}
  Field(std::string_view k, long v) : Field(k, static_cast<long long>(v)) {}
  Field(std::string_view k, long long v);
  Field(std::string_view k, unsigned v) : Field(k, static_cast<unsigned long long>(v)) {}
  Field(std::string_view k, unsigned long v) : Field(k, static_cast<unsigned long long>(v)) {}
  Field(std::string_view k, unsigned long long v);
  // Rendered as Rust's Display of f64: shortest round-trip digits, never an
  // exponent (1.5 -> "1.5", 2.0 -> "2", 1e-7 -> "0.0000001"), "NaN", "inf".
  Field(std::string_view k, double v);

  std::string key;
  Kind kind;
  std::string text;  // the value as a log line prints it
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// Receives every event that passes the filter. Outputs must not emit events
// themselves (their own diagnostics go to stderr).
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(const Event& event) = 0;
  // Writes out anything buffered.
  virtual void flush() {}
};

// Decides which events reach the outputs.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
};

// Handle returned by add_output; removing it detaches the output.
using OutputId = std::uint64_t;

OutputId add_output(std::shared_ptr<Output> output);
void remove_output(OutputId id);
// Replaces the filter; nullptr lets every event through.
void set_filter(std::shared_ptr<const Filter> filter);
// True when an event of this level and target would reach an output; lets a
// caller skip building expensive fields.
bool enabled(Level level, std::string_view target);

// Asks every installed output to write out what it buffered.
void flush();

void emit(Event event);
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
  emit(Level::Trace, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
  emit(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
  emit(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
  emit(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
  emit(Level::Error, target, message, std::move(fields));
}

}  // namespace quelt::log
