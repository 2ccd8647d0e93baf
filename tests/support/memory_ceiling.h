#pragma once
// Runs a piece of work in a forked child whose address space may grow by at
// most a given number of bytes, so a test can show that hostile input is
// refused in bounded memory: past the ceiling an allocation fails, and the
// child ends abnormally instead of taking the machine's memory.
//
// AddressSanitizer reserves terabytes of address space up front, so the
// ceiling cannot be set there: memory_ceiling_supported() tells.

#include <cstddef>
#include <functional>
#include <string>

namespace quelt::testing {

struct CeilingRun {
  bool exited = false;  // the child returned from the work and exited
  std::string output;   // what the work returned, when it did
  std::string failure;  // how the child ended otherwise (signal, exit code, exception)
};

[[nodiscard]] bool memory_ceiling_supported();

// Runs work() in a child limited to its current address space plus
// `ceiling` bytes, and reports how the child ended.
[[nodiscard]] CeilingRun run_with_memory_ceiling(std::size_t ceiling,
                                                 const std::function<std::string()>& work);

}  // namespace quelt::testing
