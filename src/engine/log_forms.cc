/*
 * Formats durations and process endings into the short text shared by the engine's log lines and
 * messages.
 */
#include "engine/log_forms.h"

#include <string.h>

namespace quelt::engine {

std::string duration_text(std::chrono::milliseconds duration) {
  // Whole seconds print as seconds: 30000 ms gives "30s", while 1500 ms gives "1500ms".
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}ms", duration.count());
}

std::string exit_status_text(const process::ExitStatus& status) {
  if (const auto code = status.code()) return fmt::format("exit status: {}", *code);
  // A status with neither exit code nor signal is reported as signal 0.
  const int signal = status.signal().value_or(0);
  const char* name = ::sigabbrev_np(signal);
  // A number the C library has no abbreviation for prints bare.
  if (name == nullptr) return fmt::format("signal: {}", signal);
  return fmt::format("signal: {} (SIG{})", signal, name);
}

}  // namespace quelt::engine
