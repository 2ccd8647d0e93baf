#pragma once
// The one identity of a root engine (TUN) this account started: the PID
// its launch reported and the start time the kernel gave that process
// (field 22 of /proc/PID/stat, in clock ticks since boot). A PID alone is
// not enough: once the engine is gone the number may be handed to any
// other process, and a stop must never signal that new owner. A root
// engine is therefore stopped, counted and trusted only through this
// record, never by a command-line pattern.
//
// The unprivileged side keeps the record of the latest launch in
// "{engine data dir}/mihomo-root.launch" (one line "<pid> <start_ticks>\n",
// written through the atomic store writer, 0600) and removes it when that
// engine is stopped or found dead. Blocking (reads /proc and small files);
// thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace quelt::engine {

inline constexpr std::string_view kRootLaunchRecordName = "mihomo-root.launch";

struct RootEngineLaunch {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
  bool operator==(const RootEngineLaunch&) const = default;
};

// "{engine_data_dir}/mihomo-root.launch".
[[nodiscard]] std::filesystem::path root_launch_record_path(
    const std::filesystem::path& engine_data_dir);

// Field 22 of /proc/PID/stat; none for a PID outside 2..2^31-1 or a stat
// file that cannot be read or parsed.
[[nodiscard]] std::optional<std::uint64_t> process_start_ticks(std::int64_t pid);

// The launch of a PID just reported by the helper, its start time read now;
// none when the process is already gone (or the PID cannot be signalled).
[[nodiscard]] std::optional<RootEngineLaunch> observe_root_launch(std::int64_t pid);

// "<pid> <start_ticks>\n" and back; anything else reads as none.
[[nodiscard]] std::string root_launch_record_text(const RootEngineLaunch& launch);
[[nodiscard]] std::optional<RootEngineLaunch> parse_root_launch_record(std::string_view text);

[[nodiscard]] fs::Result<void> write_root_launch_record(
    const std::filesystem::path& engine_data_dir, const RootEngineLaunch& launch);
// None when the file is missing, a symlink, or not a record.
[[nodiscard]] std::optional<RootEngineLaunch> read_root_launch_record(
    const std::filesystem::path& engine_data_dir);
// Removes the record when it still holds `launch` (a newer launch's record stays).
void remove_root_launch_record(const std::filesystem::path& engine_data_dir,
                               const RootEngineLaunch& launch);

// Whether `launch` still names the engine it recorded, failing closed:
// the PID exists (signal 0 succeeds, or is refused with EPERM, as for
// root's process) and is no zombie; its start time equals the recorded
// one; its command line can be read and is not empty; and, when `binary`
// is given, the first argument and (where this account may read it)
// /proc/PID/exe resolve to that binary (an executable replaced on disk
// since the launch still counts).
[[nodiscard]] bool root_engine_running(const RootEngineLaunch& launch,
                                       const std::filesystem::path& binary = {});

}  // namespace quelt::engine
