#include "engine/folder_engines.h"

#include <span>

#include "engine/invoking_account.h"
#include "platform/process.h"

namespace quelt::engine {

std::optional<std::vector<LaunchedProcess>> folder_engines(
    const std::filesystem::path& engine_dir, std::uint32_t invoking_uid) {
  const std::uint32_t accounts[] = {invoking_uid, 0};
  return processes_launched_for(engine_dir, std::span(accounts, invoking_uid == 0 ? 1 : 2));
}

void signal_folder_engines(const std::filesystem::path& engine_dir, int signal) {
  const auto engines = folder_engines(engine_dir, invoking_uid());
  if (!engines) return;
  for (const LaunchedProcess& engine : *engines) {
    (void)process::signal_pid(engine.launch.pid, signal);
  }
}

}  // namespace quelt::engine
