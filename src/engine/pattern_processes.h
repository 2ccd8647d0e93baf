#pragma once
// Whether `pkill -u UID -f command_line_pattern(BINARY)` would find anything
// to signal, answered from /proc without starting a program. A start ends
// old engines of its binary by command line before every launch; nearly
// always none is left, and starting pkill to learn that costs more than the
// rest of the start's own work.
//
// Blocking (reads /proc); thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelt::engine {

// The account this run acts for: the real user, or, when the real user is
// root and SUDO_UID names another account, the one that ran sudo. Anything
// but a plain decimal user id in SUDO_UID is ignored.
[[nodiscard]] std::uint32_t invoking_uid(std::uint32_t real_uid,
                                         std::optional<std::string_view> sudo_uid);
// The same for this process: process::real_uid() and the SUDO_UID variable.
[[nodiscard]] std::uint32_t invoking_uid();

// Whose processes a command-line pattern (`pgrep`/`pkill -u UID -f`) may
// match: the invoking account, never root. For root a pattern would match
// every root process started from the path, a system engine service and
// other accounts' TUN engines included; a root engine is ended only through
// its recorded launch (root_engine_record.h). None: match nothing by pattern.
[[nodiscard]] std::optional<std::uint32_t> pattern_match_uid(std::uint32_t invoking_uid);
// The same for this process.
[[nodiscard]] std::optional<std::uint32_t> pattern_match_uid();

// True when some process whose effective user is `uid` has a command line
// (its arguments joined by single spaces, as pkill -f sees it) that begins
// with `binary_path` followed by a space or its end. Processes without a
// command line (kernel threads, zombies) do not count: no signal changes
// anything for them. When /proc cannot be listed the answer is true, so the
// caller asks pkill after all.
[[nodiscard]] bool any_process_runs_from(std::string_view binary_path, std::uint32_t uid);

}  // namespace quelt::engine
