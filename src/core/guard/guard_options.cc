/*
 * Provides the default clock for GuardOptions: the system time as Unix seconds.
 */
#include "core/guard/guard_options.h"

#include "platform/time_text.h"

namespace quelt {

std::int64_t system_unix_seconds() {
  return time_text::unix_seconds(std::chrono::system_clock::now());
}

}  // namespace quelt
