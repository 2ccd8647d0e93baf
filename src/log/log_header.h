#pragma once
// What starts a log file: the 8-byte magic of an enciphered file and the
// header block, and the process-wide startup entries the block lists.
//
// PENDING_STARTUP_EXTRAS is absent until the front end sets it (once, before
// the core is created, to the single entry "App"); without it no file gets a
// header block. It is never emptied, so every file the process starts
// repeats the same entries. The writer only reads copies of it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "foundation/named_lock.h"
#include "log/log_time.h"

namespace quelt {

// Entry name -> value, in ascending byte order of name.
using StartupExtras = std::map<std::string, std::string>;

// Taken with lock_plain(): the writer copies it while holding its own lock.
extern Cell<std::optional<StartupExtras>>& PENDING_STARTUP_EXTRAS;

// Replaces the process's startup entries.
void set_pending_startup_extras(StartupExtras extras);

// The 8 bytes that begin an enciphered log file: derived from the storage
// key at each call (HMAC-SHA256 of a fixed label under the key, first 8
// bytes); neither the value nor the key is kept. A reader with the key
// recognises an enciphered file by comparing its first 8 bytes with it.
[[nodiscard]] std::string log_header_magic();
inline constexpr std::size_t kLogMagicSize = 8;

// The host name (bytes that are not UTF-8 become U+FFFD), or "unknown".
[[nodiscard]] std::string host_name();

// The header block, every line stamped with format_log_timestamp(when):
// "{ts} ========== Quelt Log Init ==========", one "{ts} [Startup] {label}{value}"
// line per entry and then for OS, Arch, Family, Hostname, CPUCount, Time and
// Crypto (label: name and ":" padded with spaces to 12 characters), and
// "{ts} " followed by 36 "=".
[[nodiscard]] std::string build_log_header_block(const StartupExtras& extras,
                                                 LogClock::time_point when);

}  // namespace quelt
