#include "engine/launched_processes.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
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

// Whether the owner of /proc/PID is root or one of `uids`. The kernel shows
// that directory as the process's effective user, also for one that may not
// be dumped (a set-user-ID program, an engine given capabilities with
// setcap), whose files inside it shows as root's. An engine of ours runs
// with its real user as its effective one (the account's own spawn; root's
// through sudo or a run as root), so a process owned by any other account
// cannot be one, whatever its real user.
bool owned_by_root_or(std::int64_t pid, std::span<const std::uint32_t> uids) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%lld", static_cast<long long>(pid));
  struct stat status {};
  if (::stat(path, &status) != 0) return false;
  return status.st_uid == 0 || std::ranges::find(uids, status.st_uid) != uids.end();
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
    // The cheapest look first: one stat(2) ends every process another
    // account owns, whose command line is never read (a read that waits on
    // its memory) nor any folder it names looked up.
    if (!owned_by_root_or(*pid, uids)) continue;
    // Nearly every process of root and of the account names no folder that
    // could be the engine's: one read of its command line, with nothing
    // looked up, rules it out.
    if (!process_may_name_engine_dir(*pid, engine_dir.c_str())) continue;
    // The few left are judged between two looks at their start time: the
    // real account read before any folder they name is looked up (a
    // set-user-ID program another account started is owned by root, but is
    // that account's), then the command line read with its spelling looked
    // up, and the process found still running as that account.
    std::uint64_t start_ticks = 0;
    std::uint64_t uid = 0;
    if (!process_start_ticks(*pid, &start_ticks) || !read_real_uid(*pid, &uid) ||
        std::ranges::find(uids, uid) == uids.end() ||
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
