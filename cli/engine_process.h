#pragma once
// Recognising the engine's processes by their command line, and the
// process-table programs that act on them: `pgrep` to look, `pkill` (through
// `sudo -n` first, then directly) to signal. Every program is started from an
// argument vector; the pattern is one argument, never pasted into a shell.
//
// Each call blocks while its programs run (each bounded to a few seconds).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/engine_binary.h"

namespace quelt::cli {

// The (flag, pattern) pair handed to pgrep and pkill as two arguments.
struct EngineMatchPattern {
  std::string flag{};
  std::string pattern{};
  bool operator==(const EngineMatchPattern&) const = default;
};

// A backslash before each of $ ( ) * + . ? [ ] \ ^ { } |; everything else,
// non-ASCII included, as it is.
std::string escape_binary_path(std::string_view path);

// ("-f", "^{escaped path}( |$)") for a known binary; ("-x", "mihomo") without.
EngineMatchPattern match_pattern_for(const std::optional<std::filesystem::path>& binary);

// The pattern for the engine this data directory's front end runs: the
// settings store's binary_path when set and not blank (used as stored),
// else find_engine_binary.
EngineMatchPattern engine_match_pattern(const std::filesystem::path& data_dir,
                                        const EngineBinarySearch& search);

// "sudo pkill {flag} '{pattern}'", the pattern quoted for a POSIX shell (a
// "'" inside it becomes '\''), so the user can paste it as it is.
std::string manual_kill_command(const EngineMatchPattern& pattern);

enum class ProcessCheck {
  Running,     // pgrep exited 0
  NotRunning,  // pgrep exited 1
  Unknown,     // pgrep missing, killed by a signal, or another exit code
};

ProcessCheck engine_process_running(const EngineMatchPattern& pattern);

// The ids pgrep lists for the pattern; empty when it lists none or cannot run.
std::vector<std::uint32_t> engine_process_ids(const EngineMatchPattern& pattern);

enum class KillSignal {
  Terminate,  // pkill's default (SIGTERM)
  Kill,       // "-9"
};

// `sudo -n pkill [-9] flag pattern`, then `pkill [-9] flag pattern`; their
// outcomes are not looked at (the caller checks with pgrep afterwards).
void pkill_engine(const EngineMatchPattern& pattern, KillSignal signal);

}  // namespace quelt::cli
