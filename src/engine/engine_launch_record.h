#pragma once
// The engine this account started last, as a later check, stop or exit
// clean-up must find it: its process (PID and kernel start time, see
// root_engine_record.h for why a PID alone is not enough) and the ports it
// really listens on. A start moves a port another program holds, so the
// ports asked for (the settings store's) may not be the engine's.
//
// Kept in "{engine data dir}/engine.launch" as one line
// "<pid> <start_ticks> <mixed_port> <api_port>\n", written through the
// atomic store writer (0600) by every start once its engine runs, and
// trusted only as the one judgement of the records says
// (ownership/launch_record.h). Blocking (small files and /proc);
// thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/root_engine_record.h"
#include "platform/fs.h"

namespace quelt::engine {

inline constexpr std::string_view kEngineLaunchRecordName = kEngineLaunchRecordFile;

struct EngineLaunchRecord {
  RootEngineLaunch process{};
  std::uint16_t mixed_port = 0;
  std::uint16_t api_port = 0;
  bool operator==(const EngineLaunchRecord&) const = default;
};

// The record of a process that runs now; none when it is already gone.
[[nodiscard]] std::optional<EngineLaunchRecord> observe_engine_launch(std::int64_t pid,
                                                                      std::uint16_t mixed_port,
                                                                      std::uint16_t api_port);

[[nodiscard]] std::string engine_launch_record_text(const EngineLaunchRecord& record);
// Anything but the writer's form reads as none (parse_launch_record).
[[nodiscard]] std::optional<EngineLaunchRecord> parse_engine_launch_record(std::string_view text);

[[nodiscard]] fs::Result<void> write_engine_launch_record(
    const std::filesystem::path& engine_data_dir, const EngineLaunchRecord& record);
// The file as written, unjudged: none when it is missing, a symlink, or
// not a record. Only for telling whether the file still holds a launch
// being forgotten; live_engine_launch says whether it is ours.
[[nodiscard]] std::optional<EngineLaunchRecord> read_engine_launch_record(
    const std::filesystem::path& engine_data_dir);
// The record while it is ours and its process is still the engine it
// recorded (judged_launch_record: a file of `owners`, a process of the
// file's owner launched for the engine folder `engine_data_dir`); a stale
// record is removed.
[[nodiscard]] std::optional<EngineLaunchRecord> live_engine_launch(
    const std::filesystem::path& engine_data_dir, const RecordOwners& owners);
// Removes the record when it still holds `record` (a newer start's stays).
void remove_engine_launch_record(const std::filesystem::path& engine_data_dir,
                                 const EngineLaunchRecord& record);

}  // namespace quelt::engine
