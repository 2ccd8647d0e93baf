#pragma once
// Detach mode: the engine's standard output and error go straight to a file
// of its own, "{data_dir}/{engine}-stdio.log", instead of pipes to this
// process, so the engine may outlive the program and a failed start still
// leaves its reason on disk. A small shell loop beside the engine empties
// that file whenever it grows past kRawEngineLogCap.
//
// Also here: how many lines an older run left in that file (so a start only
// examines its own output), and the search for a bind failure among output
// lines.
//
// Every function is thread-safe; they log under "proxy_engine::adapter_common"
// and never fail: trouble is logged and a fallback taken, as each says.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_tools.h"
#include "platform/process.h"

namespace quelt::engine {

struct EngineSpawnSpec;

// Raw engine logs (the detach log, a TUN helper's log) are emptied or
// removed once they hold more than this many bytes.
inline constexpr std::uint64_t kRawEngineLogCap = 16 * 1024 * 1024;

// True only when QUELT_DETACH is exactly "1" ("true", "01", " 1" are not).
bool detach_mode_enabled();

// "{data_dir}/{engine}-stdio.log", trailing '/' and '\\' of the directory
// dropped. Empty when the directory is empty or only white space.
std::optional<std::filesystem::path> detach_log_path(std::string_view data_dir,
                                                     std::string_view engine);

// Deletes an old detach log. True when it is gone (or was never there);
// false, with a WARN, when it could not be deleted.
bool remove_old_detach_log(const std::filesystem::path& path, std::string_view engine);

// Where the engine's standard output and error go in detach mode: the
// detach log, rebuilt when the old one can be deleted (else appended to),
// created 0600. A symlink at that path, an unopenable file or no directory
// gives /dev/null instead, with a WARN (the start is not refused).
process::Stdio open_detach_log(std::string_view data_dir, std::string_view engine);

// How many lines of an older run the "mihomo" detach log holds: 0 outside
// detach mode, without a directory, when the old log could be deleted (the
// start then writes a new one) or when it cannot be read as text (WARN).
std::uint64_t detach_log_line_count(std::string_view data_dir);

// The whole detach log's bytes, or why it cannot be read (an absurdly large
// file counts as unreadable). Whatever the engine printed in another
// encoding stays in; each line is decoded on its own
// (capped_output_line_text), so one stray byte spoils no other line.
[[nodiscard]] std::expected<std::string, std::string> read_detach_log(
    const std::filesystem::path& path);

// Its raw lines: "\n"-separated, a "\r" before the "\n" dropped, a last line
// without "\n" included.
std::vector<std::string_view> detach_log_lines(std::string_view text);

// In detach mode, starts the background loop that, every 2 s while the
// engine lives, empties the detach log once it is over kRawEngineLogCap
// (never through a symlink). It ends within its 2 s once the engine has
// exited, reaped or not. Returns the child's PID (0 when it has none) in
// every mode; a loop that cannot be started is only logged.
std::uint32_t start_detach_log_watchdog(const process::Child& child, const EngineSpawnSpec& spec,
                                        const EngineTools& tools);

// The newest line reporting a failed bind ("address already in use" in any
// letter case, or "地址已在使用"), unchanged; empty when none does.
std::optional<std::string> find_bind_failure_line(std::span<const std::string> lines);

// Those of the non-zero `ports` that `line` names as ":{port}" (not followed
// by another digit), in list order: which of an engine's ports its bind
// failure line is about.
std::vector<std::uint16_t> ports_named_in_line(std::string_view line,
                                               std::span<const std::uint16_t> ports);

}  // namespace quelt::engine
