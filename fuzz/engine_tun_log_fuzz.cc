// The TUN helper's log is written by a root engine and the helper script:
// whatever bytes it holds, splitting it into lines and reading the lines
// for TUN failures must not crash; every line must be clean UTF-8 without
// its line feed, and a verdict is always a line (or part of one) as read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tun_log_tail.h"
#include "engine/tun_readiness.h"
#include "fuzz/fuzz_target.h"
#include "platform/unicode.h"

namespace engine = quelt::engine;

QUELT_FUZZ_TARGET(engine_tun_log_fuzz) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = engine::split_log_lines(bytes);
  std::size_t kept = 0;
  for (const std::string& line : lines) {
    if (!quelt::unicode::is_valid_utf8(line)) std::abort();
    if (line.find('\n') != std::string::npos) std::abort();
    kept += line.size();
  }
  const engine::TunLogVerdict verdict = engine::scan_tun_log_lines(lines);
  if (verdict.failure && verdict.retry) std::abort();
  if (verdict.failure && verdict.failure->size() > kept) std::abort();
  if (verdict.retry && verdict.retry->size() > kept) std::abort();
  return 0;
}
