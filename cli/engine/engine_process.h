#pragma once
// The engine binary of a data directory, and the processes an account runs
// from it as `pgrep -u UID -f` lists them by their command line (which
// engines to end is not told this way: cli/engine/engine_stop.h). Every
// program is started from an argument vector; the pattern is one argument,
// never pasted into a shell.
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

// Whose processes, and which command lines, pgrep looks at.
struct EngineMatchPattern {
  // Handed over as "-u UID"; none: no process matches, and pgrep is not run.
  std::optional<std::uint32_t> uid{};
  std::string pattern{};  // handed over after "-f"
  bool operator==(const EngineMatchPattern&) const = default;
};

// A backslash before each of $ ( ) * + . ? [ ] \ ^ { } |; everything else,
// non-ASCII included, as it is.
std::string escape_binary_path(std::string_view path);

// The processes of `uid` whose command line is "^{escaped path}( |$)".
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

// The ids pgrep lists for the pattern; empty when it lists none or cannot run.
std::vector<std::uint32_t> engine_process_ids(const EngineMatchPattern& pattern);

}  // namespace quelt::cli
