/*
 * Finds the engines of one folder that run as this run's invoking account or as root, and signals
 * them one by one, each judged again right before its signal so that a process which took a PID
 * after the judgement is never hit.
 */
#include "engine/folder_engines.h"

#include <span>

#include "engine/invoking_account.h"
#include "platform/process.h"

namespace quelt::engine {

std::optional<std::vector<LaunchedProcess>> folder_engines(
    const std::filesystem::path& engine_dir, std::uint32_t invoking_uid) {
  // Root is always accepted; when the invoking account is root itself, only the first entry is
  // passed, so uid 0 is not listed twice.
  const std::uint32_t accounts[] = {invoking_uid, 0};
  return processes_launched_for(engine_dir, std::span(accounts, invoking_uid == 0 ? 1 : 2));
}

bool signal_launch_process(const LaunchProcess& process, int signal, const LaunchJudgement& judged,
                           fs::UniqueFd* held) {
  const auto still_meant = [&] { return judged(process); };
  return process::signal_judged_pid(process.pid, signal, still_meant, held).has_value();
}

void signal_folder_engines(const std::filesystem::path& engine_dir, int signal,
                           const LaunchJudgement& judged) {
  const auto engines = folder_engines(engine_dir, invoking_uid());
  if (!engines) return;
  for (const LaunchedProcess& engine : *engines) {
    (void)signal_launch_process({.pid = engine.launch.pid,
                                 .start_ticks = engine.launch.start_ticks,
                                 .owner = engine.uid,
                                 .engine_dir = engine_dir.c_str()},
                                signal, judged);
  }
}

}  // namespace quelt::engine
