#pragma once
// How an engine start tells that its engine died, and what the engine said
// last. A start looks at its child at several moments (the life check, the
// control API wait, the port gate); whichever of them sees the death, the
// exit is the answer and the engine's last output lines are the reason, so
// the outcome does not depend on which look came first.
//
// None of these hold the shared state's lock while they wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/engine_shared_state.h"

namespace quelt::engine {

// How many of the engine's last output lines a start failure quotes.
inline constexpr std::size_t kQuotedOutputLines = 5;

// Whether the child ended, with its exit code (-1 for a signal). Without a
// handle it counts as ended only when the state already says ProcessDied
// (the exit monitor saw the end first). A failed question counts as running.
[[nodiscard]] std::optional<std::int32_t> ended_child_code(EngineShared& shared);

// Waits up to `limit` for the child in `state` to end, looking every `poll`:
// its exit code as soon as it ended, nothing when it still runs at the
// limit. A child that lives costs the whole limit; one that dies, no more
// than a poll after its death.
[[nodiscard]] std::optional<std::int32_t> wait_child_end(const SharedEngineRef& state,
                                                         std::chrono::milliseconds limit,
                                                         std::chrono::milliseconds poll);

// "{detail} | {last output lines joined by ' ⏎ '}" (at most
// kQuotedOutputLines), or the detail alone when the engine printed nothing.
// For an engine that ended: the readers of its output pipes are first given
// up to `drain_limit` to record what it printed before its exit.
[[nodiscard]] std::string with_last_words(const SharedEngineRef& state, std::string_view engine,
                                          std::string_view detail,
                                          std::chrono::milliseconds drain_limit);

// The newest line in which the engine reports that its control API cannot
// listen (mihomo: "External controller listen error: …"; it then runs on
// without one, so waiting for the API is pointless); empty when none does.
[[nodiscard]] std::optional<std::string> find_controller_failure_line(
    std::span<const std::string> lines);

}  // namespace quelt::engine
