#pragma once
// Waiting for a spawned program to be visible as itself.

#include <sys/types.h>

#include <fstream>
#include <string>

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

}  // namespace quelt::testing
