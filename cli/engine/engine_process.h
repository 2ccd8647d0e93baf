#pragma once
// Recognising this account's engine processes by their command line, and
// the process-table programs that act on them: `pgrep -u UID -f` to look,
// `pkill -u UID -f` to signal, UID being the invoking account (the real
// user, under sudo the one that ran it), so another account's engine
// started from the same path is never counted or touched. A root engine
// (TUN) is never looked for by pattern: it is known only by its recorded
// launch (engine/root_engine_record.h); run as root without sudo, the
// pattern matches nothing. Every program is started from an argument
// vector; the pattern is one argument, never pasted into a shell.
//
// Each call blocks while its programs run (each bounded to a few seconds).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_binary_search.h"

namespace quelt::cli {

// Whose processes, and which command lines, pgrep and pkill look at.
struct EngineMatchPattern {
  // Handed over as "-u UID"; none: no process matches, and neither pgrep nor
  // pkill is run.
  std::optional<std::uint32_t> uid{};
  std::string pattern{};  // handed over after "-f"
  bool operator==(const EngineMatchPattern&) const = default;
};

// A backslash before each of $ ( ) * + . ? [ ] \ ^ { } |; everything else,
// non-ASCII included, as it is.
std::string escape_binary_path(std::string_view path);

// The processes of `uid` (by default engine::pattern_match_uid(): none for
// root without sudo) whose command line is "^{escaped path}( |$)".
EngineMatchPattern match_pattern_for(const std::filesystem::path& binary);
EngineMatchPattern match_pattern_for(const std::filesystem::path& binary,
                                     std::optional<std::uint32_t> uid);

// The engine binary this data directory's front end runs: the one engine
// search (core/engine_binary_search.h) from the settings store's
// binary_path, counted as `stored_use` says; none when it finds nothing.
std::optional<std::filesystem::path> configured_engine_binary(
    const std::filesystem::path& data_dir, const EngineBinarySearch& search,
    StoredBinary stored_use = StoredBinary::MustRun);

// "sudo kill {pid} {pid}...": what the user can run to end processes a
// stop could not end.
std::string manual_kill_command(std::span<const std::uint32_t> pids);

enum class ProcessCheck {
  Running,     // pgrep exited 0
  NotRunning,  // pgrep exited 1
  Unknown,     // pgrep missing, killed by a signal, or another exit code
};

// Unknown at once for a pattern without a uid: it may look at no process.
ProcessCheck engine_process_running(const EngineMatchPattern& pattern);

// The ids pgrep lists for the pattern; empty when it lists none or cannot run.
std::vector<std::uint32_t> engine_process_ids(const EngineMatchPattern& pattern);

enum class KillSignal {
  Terminate,  // pkill's default (SIGTERM)
  Kill,       // "-9"
};

// `pkill [-9] -u UID -f pattern`; its outcome is not looked at (the caller
// checks with pgrep afterwards).
void pkill_engine(const EngineMatchPattern& pattern, KillSignal signal);

}  // namespace quelt::cli
