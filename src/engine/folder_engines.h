#pragma once
// The engines of one engine folder that this run answers for: the
// processes launched for the folder (launched_processes.h: their command
// line names "-d {data dir}/mihomo") that run as the invoking account or as
// root. What quelt launched tells them, never the file they run: a mihomo
// service run from the same file for a folder of its own, another data
// directory's engine (a copy of quelt under another name) and another
// account's are never among them. The starts' clean-ups end these, and
// the front end's stop finds them here.
//
// Blocking (reads /proc); thread-safe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "engine/launched_processes.h"
#include "platform/fs.h"

namespace quelt::engine {

// In PID order; `invoking_uid` as invoking_account.h's invoking_uid gives
// it. None when /proc cannot be listed.
[[nodiscard]] std::optional<std::vector<LaunchedProcess>> folder_engines(
    const std::filesystem::path& engine_dir, std::uint32_t invoking_uid);

// The judgement a process passes right before a signal reaches it.
using LaunchJudgement = std::function<bool(const LaunchProcess&)>;

// Sends `signal` to `process` while it runs as launched, judged
// (launch_process_runs, or `judged`) once the process is pinned
// (process::signal_judged_pid): a process that took its PID after the
// judgement is never signalled. Whether the signal was sent. `held`, when
// given, receives the pidfd the signal went through, for a wait on the
// process's end (process::wait_for_any_end); empty where there was none.
bool signal_launch_process(const LaunchProcess& process, int signal,
                           const LaunchJudgement& judged = launch_process_runs,
                           fs::UniqueFd* held = nullptr);

// Sends `signal` to every engine of the folder (folder_engines for this
// run's invoking account), each judged again as found (its start time,
// account and folder) right before its signal (signal_launch_process with
// `judged`). One this run may not signal (root's, for an account) is
// skipped, and so is everything when /proc cannot be listed; nothing is
// reported.
void signal_folder_engines(const std::filesystem::path& engine_dir, int signal,
                           const LaunchJudgement& judged = launch_process_runs);

}  // namespace quelt::engine
