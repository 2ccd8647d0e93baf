/*
 * Keeps a one-line text record of a launched engine in its data directory: PID, process start
 * ticks, mixed port and API port, separated by spaces. Parsing and the judgement of whether the
 * recorded process still lives go to the shared launch-record helpers with RecordForm::Engine.
 * This file converts between their plain LaunchRecord and EngineLaunchRecord.
 */
#include "engine/engine_launch_record.h"

#include <fmt/format.h>

namespace quelt::engine {
namespace {

// A read of the record file is limited to this many bytes.
constexpr std::size_t kLaunchRecordMaxBytes = 256;

std::filesystem::path launch_record_path(const std::filesystem::path& engine_data_dir) {
  return engine_data_dir / kEngineLaunchRecordName;
}

EngineLaunchRecord from_plain(const LaunchRecord& record) {
  return {.process = {.pid = record.pid, .start_ticks = record.start_ticks},
          .mixed_port = record.mixed_port,
          .api_port = record.api_port};
}

}  // namespace

std::optional<EngineLaunchRecord> observe_engine_launch(std::int64_t pid, std::uint16_t mixed_port,
                                                        std::uint16_t api_port) {
  // Nothing is recorded when observe_root_launch yields no description of the process.
  auto process = observe_root_launch(pid);
  if (!process) return std::nullopt;
  return EngineLaunchRecord{.process = *process, .mixed_port = mixed_port, .api_port = api_port};
}

std::string engine_launch_record_text(const EngineLaunchRecord& record) {
  // Example: pid 4321, ticks 98765 and ports 7890 and 9090 give "4321 98765 7890 9090\n".
  return fmt::format("{} {} {} {}\n", record.process.pid, record.process.start_ticks,
                     record.mixed_port, record.api_port);
}

std::optional<EngineLaunchRecord> parse_engine_launch_record(std::string_view text) {
  LaunchRecord record;
  if (!parse_launch_record(text.data(), text.size(), RecordForm::Engine, &record)) {
    return std::nullopt;
  }
  return from_plain(record);
}

fs::Result<void> write_engine_launch_record(const std::filesystem::path& engine_data_dir,
                                            const EngineLaunchRecord& record) {
  // The write is atomic, so a reader sees the old record or the new one, never a partly written
  // file.
  return fs::write_file_atomic(launch_record_path(engine_data_dir),
                               engine_launch_record_text(record));
}

std::optional<EngineLaunchRecord> read_engine_launch_record(
    const std::filesystem::path& engine_data_dir) {
  // Symlinks are not followed, so a link at the record's path is not read through.
  auto text = fs::read_file(launch_record_path(engine_data_dir), kLaunchRecordMaxBytes,
                            fs::FollowSymlinks::No);
  if (!text) return std::nullopt;
  return parse_engine_launch_record(*text);
}

std::optional<EngineLaunchRecord> live_engine_launch(const std::filesystem::path& engine_data_dir,
                                                     const RecordOwners& owners) {
  const auto record = judged_launch_record(engine_data_dir, RecordForm::Engine, owners);
  if (!record) return std::nullopt;
  return from_plain(*record);
}

void remove_engine_launch_record(const std::filesystem::path& engine_data_dir,
                                 const EngineLaunchRecord& record) {
  // The file is removed only while it still holds this same record, so a record written by a newer
  // launch survives; a failed removal is ignored.
  if (read_engine_launch_record(engine_data_dir) != record) return;
  (void)fs::remove_file(launch_record_path(engine_data_dir));
}

}  // namespace quelt::engine
