/*
 * Tells whether a starting engine has died and builds a failure text from what it printed last.
 * ended_child_code takes one look at the child through a locked shared state. wait_child_end
 * repeats that look on a poll until a deadline, holding the lock only for each look.
 * with_last_words takes the output reader tasks out of the state, waits for them without the lock,
 * then quotes the newest recorded lines.
 */
#include "engine/engine_death.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/engine_spawn.h"
#include "platform/runtime.h"
#include "platform/unicode.h"

namespace quelt::engine {

std::optional<std::int32_t> ended_child_code(EngineShared& shared) {
  if (!shared.child) {
    if (shared.state.is_error() && shared.state.error.kind == AdapterError::Kind::ProcessDied) {
      return shared.state.error.exit_code;
    }
    return std::nullopt;
  }
  auto ended = shared.child->try_wait();
  if (!ended || !*ended) return std::nullopt;
  return (*ended)->code().value_or(-1);
}

std::optional<std::int32_t> wait_child_end(const SharedEngineRef& state,
                                           std::chrono::milliseconds limit,
                                           std::chrono::milliseconds poll) {
  const auto deadline = runtime::Clock::now() + limit;
  for (;;) {
    if (const auto code = ended_child_code(*state->lock())) return code;
    const auto now = runtime::Clock::now();
    if (now >= deadline) return std::nullopt;
    // The sleep is clipped to the time left, so the last look falls at the deadline rather than up
    // to a poll after it.
    runtime::sleep_for(std::min<runtime::Clock::duration>(poll, deadline - now));
  }
}

std::string with_last_words(const SharedEngineRef& state, std::string_view engine,
                            std::string_view detail, std::chrono::milliseconds drain_limit) {
  // The reader tasks are moved out in one locked statement, which leaves the state's list empty,
  // and waiting on them then holds no lock.
  std::vector<runtime::Task<void>> readers = std::exchange(state->lock()->output_readers, {});
  const auto deadline = runtime::Clock::now() + drain_limit;
  for (const runtime::Task<void>& reader : readers) {
    const auto now = runtime::Clock::now();
    // One deadline covers all readers: the first reader not done in the time left ends the wait
    // for the rest.
    if (now >= deadline || !reader.wait_for(deadline - now)) break;
  }
  const std::vector<std::string> lines = engine_output_snapshot(state, engine);
  if (lines.empty()) return std::string(detail);
  const std::size_t first =
      lines.size() > kQuotedOutputLines ? lines.size() - kQuotedOutputLines : 0;
  return fmt::format(
      "{} | {}", detail,
      fmt::join(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), " ⏎ "));
}

std::optional<std::string> find_controller_failure_line(std::span<const std::string> lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Both phrases must appear in the lowercased line, in either order, and the newest such line
    // is returned in its original case.
    const std::string lower = unicode::to_lowercase(*it);
    if (lower.find("external controller") != std::string::npos &&
        lower.find("listen error") != std::string::npos) {
      return *it;
    }
  }
  return std::nullopt;
}

}  // namespace quelt::engine
