#pragma once
// Waiting for a spawned program to be visible as itself, and looking for
// programs by their arguments.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/fs.h"
#include "support/eventually.h"

namespace quelt::testing {

// Waits (bounded) until /proc shows the arguments of the program `pid` runs.
// A spawn returns once the exec has begun, a moment before the kernel has
// laid out the new program's arguments: a check that reads them at once can
// find none.
inline bool program_started(pid_t pid) {
  return eventually([pid] {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    char first = '\0';
    return cmdline.get(first) && first != '\0';
  });
}

// Whether some live process's command line holds `text` (a zombie's reads
// empty): a detach log's watchdog, for one, names the log it trims.
inline bool some_process_names(const std::string& text) {
  constexpr std::size_t kMaxCommandLineBytes = 1024 * 1024;
  std::error_code unlisted;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", unlisted)) {
    // A process that ends meanwhile reads as none.
    const auto cmdline = fs::read_file(entry.path() / "cmdline", kMaxCommandLineBytes);
    if (cmdline && cmdline->find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quelt::testing
