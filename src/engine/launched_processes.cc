#include "engine/launched_processes.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace quelt::engine {
namespace {

std::optional<std::int64_t> pid_of(std::string_view name) {
  std::int64_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::vector<LaunchedProcess>> processes_launched_for(
    const std::filesystem::path& engine_dir, std::span<const std::uint32_t> uids) {
  std::vector<LaunchedProcess> found;
  auto entries = fs::list_directory("/proc");
  if (!entries) return std::nullopt;
  for (const fs::DirEntry& entry : *entries) {
    const std::optional<std::int64_t> pid = pid_of(entry.name);
    if (!pid) continue;
    // Whose it is first, with one small read: another account's process is
    // never ours, and its command line is not read (a read that waits on
    // its memory) nor any folder it names looked up.
    std::uint64_t uid = 0;
    if (!read_real_uid(*pid, &uid) || std::ranges::find(uids, uid) == uids.end()) continue;
    // Nearly every process of the account names no folder that could be
    // the engine's: one read of its command line, with nothing looked up,
    // rules it out. The few left are judged between two looks at their
    // start time: the command line read (and a spelling looked up) once it
    // is known which process the PID is, and that one still running as the
    // account.
    if (!process_may_name_engine_dir(*pid, engine_dir.c_str())) continue;
    std::uint64_t start_ticks = 0;
    if (!process_start_ticks(*pid, &start_ticks) ||
        !process_names_engine_dir(*pid, engine_dir.c_str()) ||
        !process_still_runs_as(*pid, start_ticks, static_cast<long long>(uid))) {
      continue;
    }
    found.push_back({.launch = {.pid = *pid, .start_ticks = start_ticks},
                     .uid = static_cast<std::uint32_t>(uid)});
  }
  std::ranges::sort(found, {}, [](const LaunchedProcess& p) { return p.launch.pid; });
  return found;
}

}  // namespace quelt::engine
