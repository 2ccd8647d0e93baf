#pragma once
// The one identity of a root engine (TUN) this account started: the PID
// its launch reported and the start time the kernel gave that process
// (field 22 of /proc/PID/stat, in clock ticks since boot). A PID alone is
// not enough: once the engine is gone the number may be handed to any
// other process, and a stop must never signal that new owner. A root
// engine is therefore trusted through this record, or as a process that
// names this data directory's engine folder (launched_processes.h), never
// by a pattern over the engine binary's path.
//
// The side that launched it keeps the record of the latest launch in
// "{engine data dir}/mihomo-root.launch" (one line "<pid> <start_ticks>\n",
// written through the atomic store writer, 0600) and removes it when that
// engine is stopped or found dead. The record is read and judged by the
// plain reader every caller shares (ownership/launch_record.h); this file
// writes it and gives its C++ face. Blocking (reads /proc and small files);
// thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/ownership/launch_record.h"
#include "platform/fs.h"

namespace quelt::engine {

inline constexpr std::string_view kRootLaunchRecordName = kRootLaunchRecordFile;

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
// The file as written, unjudged: none when it is missing, a symlink, or
// not a record. Only for telling whether the file still holds a launch
// being forgotten; whether a record names an engine of ours (and may be
// signalled) is live_root_launch's to say.
[[nodiscard]] std::optional<RootEngineLaunch> read_root_launch_record(
    const std::filesystem::path& engine_data_dir);
// Removes the record when it still holds `launch` (a newer launch's record stays).
void remove_root_launch_record(const std::filesystem::path& engine_data_dir,
                               const RootEngineLaunch& launch);

// The record owners of this run: the invoking account (invoking_uid) and
// the effective user.
[[nodiscard]] RecordOwners this_run_record_owners();

// The record of `form` in `engine_data_dir` while the one judgement
// (judge_launch_record, for the engine folder `engine_data_dir`) says it is
// ours; a stale record is removed, unless a newer start replaced the file
// meanwhile. A record that cannot be told stays.
[[nodiscard]] std::optional<LaunchRecord> judged_launch_record(
    const std::filesystem::path& engine_data_dir, RecordForm form, const RecordOwners& owners);

// Whether a launch record of `engine_data_dir` (either form) cannot be
// read, or is ours but names a process this run cannot read
// (judge_launch_record: CannotTell), so that nothing can say whether its
// engine still runs. Stale records met on the way are removed, as
// judged_launch_record removes them.
[[nodiscard]] bool launch_record_cannot_tell(const std::filesystem::path& engine_data_dir,
                                             const RecordOwners& owners);

// The recorded root engine while the record is ours and its engine runs
// (judged_launch_record); a stale record is removed.
[[nodiscard]] std::optional<RootEngineLaunch> live_root_launch(
    const std::filesystem::path& engine_data_dir, const RecordOwners& owners);

// Whether `launch` still names the engine launched for `engine_dir`
// (launch_process_runs, whoever runs it): no zombie, the recorded start
// time, and a command line that names the engine folder. The file at the
// engine path decides nothing.
[[nodiscard]] bool launched_engine_runs(const RootEngineLaunch& launch,
                                        const std::filesystem::path& engine_dir);

}  // namespace quelt::engine
