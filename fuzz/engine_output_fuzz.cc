// What the engine prints and what `lsof` answers come from outside programs:
// whatever bytes they produce, the line reader, the recent-output buffer,
// the bind-failure search, the detach log splitter and the PID reader must
// not crash, and every kept line must be clean UTF-8 without its line end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/detach_log.h"
#include "engine/engine_output_line.h"
#include "engine/engine_shared_state.h"
#include "engine/engine_spawn.h"
#include "engine/stale_engines.h"
#include "fuzz/fuzz_target.h"
#include "platform/unicode.h"

namespace engine = quelt::engine;
namespace process = quelt::process;

namespace quelt::fuzz::engine_output_fuzz {

// PipeReader::read_line's contract over a byte string.
engine::LineReader reader_over(std::string_view bytes) {
  auto rest = std::make_shared<std::string_view>(bytes);
  return [rest](std::size_t max_bytes) -> process::Result<std::optional<std::string>> {
    if (rest->empty()) return std::nullopt;
    std::size_t newline = rest->find('\n');
    std::size_t take = newline != std::string_view::npos && newline < max_bytes
                           ? newline + 1
                           : std::min(max_bytes, rest->size());
    std::string line(rest->substr(0, take));
    rest->remove_prefix(take);
    return line;
  };
}

}  // namespace quelt::fuzz::engine_output_fuzz

QUELT_FUZZ_TARGET(engine_output_fuzz) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto state = std::make_shared<engine::SharedEngine>();
  engine::read_engine_lines(reader_over(bytes), "mihomo", state);
  std::vector<std::string> lines;
  {
    engine::SharedEngine::Locked locked = state->lock();
    lines.assign(locked->output.output_lines.begin(), locked->output.output_lines.end());
    if (lines.size() > engine::kMaxOutputLines) std::abort();
  }
  for (const std::string& line : lines) {
    if (!quelt::unicode::is_valid_utf8(line)) std::abort();
    if (!line.empty() && (line.back() == '\n' || line.back() == '\r')) std::abort();
  }
  (void)engine::find_bind_failure_line(lines);
  for (std::string_view raw : engine::detach_log_lines(bytes)) {
    const std::string line = engine::capped_output_line_text(raw);
    if (!quelt::unicode::is_valid_utf8(line)) std::abort();
  }

  engine::EngineTools lsof{
      .lsof = "/fuzz/lsof",
      .runner = [&](const std::vector<std::string>&,
                    const process::SpawnOptions&) -> process::Result<process::Output> {
        return process::Output{.status = process::ExitStatus::from_wait_status(0),
                               .out = std::string(bytes)};
      }};
  (void)engine::lsof_listener_pids(9091, lsof);
  return 0;
}
