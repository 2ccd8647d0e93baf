/*
 * Builds, writes, reads and removes the root engine launch record, and wraps the shared
 * judge_launch_record reader for both record forms. Records are written through the atomic file
 * writer; each read here caps the file at 256 bytes and refuses to follow a symlink.
 * judge_and_sweep is the path by which both judged_launch_record and launch_record_cannot_tell
 * judge records. It judges once and deletes a stale file only after rereading it and confirming it
 * still holds what was judged, so a record written by a newer start in between survives.
 */
#include "engine/root_engine_record.h"

#include <fmt/format.h>

#include <cstdint>

#include "engine/invoking_account.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quelt::engine {
namespace {

constexpr std::size_t kRecordMaxBytes = 256;

bool exists_for_signal(std::int64_t pid) {
  // Signal 0 only tests for existence; PermissionDenied still proves the PID exists, just under
  // another user.
  auto signalled = process::signal_pid(pid, 0);
  return signalled || signalled.error().kind == process::Error::Kind::PermissionDenied;
}

// The one judgement of the record of `form`; a stale record is removed,
// unless a newer start replaced the file meanwhile.
RecordVerdict judge_and_sweep(const std::filesystem::path& engine_data_dir, RecordForm form,
                              const RecordOwners& owners, LaunchRecord* judged) {
  const std::filesystem::path path =
      engine_data_dir /
      (form == RecordForm::Root ? kRootLaunchRecordFile : kEngineLaunchRecordFile);
  LaunchRecord record;
  const RecordVerdict verdict =
      judge_launch_record(path.c_str(), form, owners, engine_data_dir.c_str(), &record);
  *judged = record;
  if (verdict != RecordVerdict::Stale) return verdict;
  // The file as judged: the same text, or again no record at all.
  auto text = fs::read_file(path, kRecordMaxBytes, fs::FollowSymlinks::No);
  LaunchRecord again;
  const bool parsed = text && parse_launch_record(text->data(), text->size(), form, &again);
  // Unchanged means the same pid, start ticks and both ports; when nothing parses now, it counts
  // as unchanged only if the judged record also held pid 0.
  const bool unchanged =
      parsed ? record.pid == again.pid && record.start_ticks == again.start_ticks &&
                   record.mixed_port == again.mixed_port && record.api_port == again.api_port
             : record.pid == 0;
  // A failed removal is ignored; the Stale verdict is returned either way.
  if (unchanged) (void)fs::remove_file(path);
  return verdict;
}

}  // namespace

std::filesystem::path root_launch_record_path(const std::filesystem::path& engine_data_dir) {
  return engine_data_dir / kRootLaunchRecordName;
}

std::optional<std::uint64_t> process_start_ticks(std::int64_t pid) {
  std::uint64_t ticks = 0;
  // Delegates to the overload that writes through a pointer and reports success.
  if (!process_start_ticks(pid, &ticks)) return std::nullopt;
  return ticks;
}

std::optional<RootEngineLaunch> observe_root_launch(std::int64_t pid) {
  // Only PIDs from 2 to INT32_MAX that exist are observed; the start ticks are read afterwards, so
  // a process that ends in between yields none.
  if (pid < 2 || pid > INT32_MAX || !exists_for_signal(pid)) return std::nullopt;
  auto ticks = process_start_ticks(pid);
  if (!ticks) return std::nullopt;
  return RootEngineLaunch{.pid = pid, .start_ticks = *ticks};
}

std::string root_launch_record_text(const RootEngineLaunch& launch) {
  // Example: pid 4242 started at tick 987654 is written as "4242 987654\n".
  return fmt::format("{} {}\n", launch.pid, launch.start_ticks);
}

std::optional<RootEngineLaunch> parse_root_launch_record(std::string_view text) {
  LaunchRecord record;
  if (!parse_launch_record(text.data(), text.size(), RecordForm::Root, &record)) {
    return std::nullopt;
  }
  return RootEngineLaunch{.pid = record.pid, .start_ticks = record.start_ticks};
}

fs::Result<void> write_root_launch_record(const std::filesystem::path& engine_data_dir,
                                          const RootEngineLaunch& launch) {
  return fs::write_file_atomic(root_launch_record_path(engine_data_dir),
                               root_launch_record_text(launch));
}

std::optional<RootEngineLaunch> read_root_launch_record(
    const std::filesystem::path& engine_data_dir) {
  auto text = fs::read_file(root_launch_record_path(engine_data_dir), kRecordMaxBytes,
                            fs::FollowSymlinks::No);
  if (!text) return std::nullopt;
  return parse_root_launch_record(*text);
}

void remove_root_launch_record(const std::filesystem::path& engine_data_dir,
                               const RootEngineLaunch& launch) {
  // The whole launch is compared, PID and start ticks, so a record rewritten by a newer launch is
  // kept.
  if (read_root_launch_record(engine_data_dir) != launch) return;
  (void)fs::remove_file(root_launch_record_path(engine_data_dir));
}

RecordOwners this_run_record_owners() { return record_owners_for(invoking_uid()); }

std::optional<LaunchRecord> judged_launch_record(const std::filesystem::path& engine_data_dir,
                                                 RecordForm form, const RecordOwners& owners) {
  LaunchRecord record;
  // Every verdict other than Ours yields none.
  if (judge_and_sweep(engine_data_dir, form, owners, &record) != RecordVerdict::Ours) {
    return std::nullopt;
  }
  return record;
}

bool launch_record_cannot_tell(const std::filesystem::path& engine_data_dir,
                               const RecordOwners& owners) {
  // Root is judged before Engine; a CannotTell root record returns at once, leaving the Engine
  // record unjudged and unswept.
  for (const RecordForm form : {RecordForm::Root, RecordForm::Engine}) {
    LaunchRecord record;
    if (judge_and_sweep(engine_data_dir, form, owners, &record) == RecordVerdict::CannotTell) {
      return true;
    }
  }
  return false;
}

std::optional<RootEngineLaunch> live_root_launch(const std::filesystem::path& engine_data_dir,
                                                 const RecordOwners& owners) {
  const auto record = judged_launch_record(engine_data_dir, RecordForm::Root, owners);
  if (!record) return std::nullopt;
  return RootEngineLaunch{.pid = record->pid, .start_ticks = record->start_ticks};
}

bool launched_engine_runs(const RootEngineLaunch& launch, const std::filesystem::path& engine_dir) {
  // The folder is passed as a C string from engine_dir, which stays alive through the call.
  return launch_process_runs(
      {.pid = launch.pid, .start_ticks = launch.start_ticks, .engine_dir = engine_dir.c_str()});
}

}  // namespace quelt::engine
