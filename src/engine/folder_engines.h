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
#include <optional>
#include <vector>

#include "engine/launched_processes.h"

namespace quelt::engine {

// In PID order; `invoking_uid` as invoking_account.h's invoking_uid gives
// it. None when /proc cannot be listed.
[[nodiscard]] std::optional<std::vector<LaunchedProcess>> folder_engines(
    const std::filesystem::path& engine_dir, std::uint32_t invoking_uid);

// Sends `signal` to every engine of the folder (folder_engines for this
// run's invoking account). One this run may not signal (root's, for an
// account) is skipped, and so is everything when /proc cannot be listed;
// nothing is reported.
void signal_folder_engines(const std::filesystem::path& engine_dir, int signal);

}  // namespace quelt::engine
