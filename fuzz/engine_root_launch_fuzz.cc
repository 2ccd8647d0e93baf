// The root engine's launch record lies in the user's data directory, where
// anything may have replaced it: whatever it holds, reading it must not
// crash, and a record it yields names a signalable PID and writes back
// as the very text it was read from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/root_engine_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto launch = quelt::engine::parse_root_launch_record(text);
  if (launch && (launch->pid < 2 || launch->pid > INT32_MAX ||
                 quelt::engine::root_launch_record_text(*launch) != text)) {
    std::abort();
  }
  return 0;
}
