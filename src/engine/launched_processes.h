#pragma once
// The processes that run as launched for an engine folder: each whose
// command line names the folder ("-d {data dir}/mihomo", as every engine
// launch passes it) and that runs as one of the accounts asked for (its
// real user, its /proc/PID owned by root or one of them), judged exactly as
// a launch record's process is (launch_process_runs). A stop ends these
// besides its recorded launches, whose records may be gone, and looks
// them up again to judge whether it succeeded. Another program run from the
// same engine file names another folder (or none) and is never among them.
// A process whose /proc/PID another account owns (the directory's owner is
// the effective user, even for a process that may not be dumped) costs one
// stat(2): its command line is never read. One of root or of an account
// asked for costs one read of its command line, with nothing looked up;
// only one that may name the folder has its real account read, and any
// folder it names is looked up only when that account is one asked for (a
// set-user-ID program another account started never has one looked up).
//
// Blocking (reads /proc); thread-safe.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/root_engine_record.h"

namespace quelt::engine {

struct LaunchedProcess {
  RootEngineLaunch launch;  // its PID and start time when it was found
  std::uint32_t uid = 0;    // the account it runs as (its real user)
  bool operator==(const LaunchedProcess&) const = default;
};

// In PID order. A process that ends while it is looked at is left out.
// None when /proc cannot be listed: then nothing can be told.
[[nodiscard]] std::optional<std::vector<LaunchedProcess>> processes_launched_for(
    const std::filesystem::path& engine_dir, std::span<const std::uint32_t> uids);

}  // namespace quelt::engine
