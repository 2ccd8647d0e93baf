#pragma once
// Waiting for a spawned program to be visible as itself, and looking for
// programs by their arguments.

#include <sys/types.h>

#include <string>

#include "support/eventually.h"
#include "support/process_files.h"

namespace quelt::testing {

// Waits (bounded) until /proc shows the arguments of the program `pid` runs.
// A spawn returns once the exec has begun, a moment before the kernel has
// laid out the new program's arguments: a check that reads them at once can
// find none.
inline bool program_started(pid_t pid) {
  return eventually([pid] { return !first_argument(pid).empty(); });
}

// Whether some live process's command line holds `text` (a zombie's reads
// empty): a detach log's watchdog, for one, names the log it trims.
inline bool some_process_names(const std::string& text) {
  for (const pid_t pid : listed_processes()) {
    // A process that ends meanwhile reads as none.
    const auto cmdline = read_process_file(pid, "cmdline");
    if (cmdline && cmdline->find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quelt::testing
