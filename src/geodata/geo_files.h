#pragma once
// File helpers shared by the geodata writers.

#include <filesystem>
#include <string>

#include "platform/fs.h"

namespace quelt::geodata {

// Starts an all-or-nothing replacement of `target` through the sibling
// `temp_name`. The temporary names of geodata writers carry this process's
// id, so a file already there is a leftover of an earlier process that had
// the same id: it is removed and the creation tried once more.
[[nodiscard]] fs::Result<fs::AtomicFile> start_replacement(const std::filesystem::path& target,
                                                           const std::string& temp_name);

}  // namespace quelt::geodata
