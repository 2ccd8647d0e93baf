// The launch records (the root engine's, and every start's with its ports)
// lie in the user's data directory, where anything may have replaced them:
// whatever they hold, reading must not crash, and a record read names a
// signalable PID and writes back as the very text it was read from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/engine_launch_record.h"
#include "engine/root_engine_record.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(engine_root_launch_fuzz) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto launch = quelt::engine::parse_root_launch_record(text);
  if (launch && (launch->pid < 2 || launch->pid > INT32_MAX ||
                 quelt::engine::root_launch_record_text(*launch) != text)) {
    std::abort();
  }
  const auto started = quelt::engine::parse_engine_launch_record(text);
  if (started &&
      (started->process.pid < 2 || started->process.pid > INT32_MAX || started->api_port == 0 ||
       started->mixed_port == 0 || quelt::engine::engine_launch_record_text(*started) != text)) {
    std::abort();
  }
  return 0;
}
