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
    // The folder first: nearly every process names none, and one read of
    // its command line rules it out. The few left are judged as a launch
    // record's process is, which reads the command line again once the
    // start time tells which process the PID now is.
    if (!pid || !process_names_engine_dir(*pid, engine_dir.c_str())) continue;
    std::uint64_t start_ticks = 0;
    if (!process_start_ticks(*pid, &start_ticks)) continue;
    const auto uid = std::ranges::find_if(uids, [&](std::uint32_t uid) {
      return launch_process_runs(
          {.pid = *pid, .start_ticks = start_ticks, .owner = uid, .engine_dir = engine_dir.c_str()});
    });
    if (uid != uids.end()) {
      found.push_back({.launch = {.pid = *pid, .start_ticks = start_ticks}, .uid = *uid});
    }
  }
  std::ranges::sort(found, {}, [](const LaunchedProcess& p) { return p.launch.pid; });
  return found;
}

}  // namespace quelt::engine
