#pragma once
// Facts about the machine and this process: the host name, the number of
// processors the process may use, its environment. Thread-safe; nothing is
// cached.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quelt::sys {

// The host name as the kernel reports it: the bytes before the first NUL of
// a 256-byte buffer (not checked for UTF-8). Nothing when the call fails.
[[nodiscard]] std::optional<std::string> host_name();

// How many processors this process may run on: the CPUs of its affinity
// mask, lowered to the whole number of CPUs that a control-group CPU quota
// (cgroup v2 "cpu.max" of its group or an ancestor, or cgroup v1
// "cpu.cfs_quota_us") allows, at least 1. Nothing when the affinity mask
// cannot be read and no quota is set.
[[nodiscard]] std::optional<std::size_t> available_processors();

// The environment variable `name` when it is set and valid UTF-8 (it may be
// empty); nothing otherwise. Text that is not UTF-8 cannot go into a log line
// or a JSON document unchanged, so it counts as unset.
[[nodiscard]] std::optional<std::string> environment_text(const char* name);

// The kernel's release text (uname -r); nothing when uname fails.
[[nodiscard]] std::optional<std::string> kernel_release();

// Return addresses of the calling thread's stack, innermost first, without
// the innermost `skip` frames (this function's own frame is never listed);
// at most `max` of them.
[[nodiscard]] std::vector<std::uintptr_t> stack_return_addresses(std::size_t skip, std::size_t max);

}  // namespace quelt::sys
