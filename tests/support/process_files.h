#pragma once
// Reading the /proc files of other processes. Such a process may end at any
// moment, and a read of its file can then fail (ESRCH) although the open
// worked: every read here goes through fs::read_file, which returns that
// failure as a value, and a file that cannot be read answers as a process
// that is gone. (A stream would throw instead: libstdc++'s file buffer
// raises on a failed read(2) whatever the stream's exception mask.)

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::testing {

// The whole of /proc/PID/NAME ("stat", "status", "cmdline", "environ");
// nullopt when it cannot be read, as when the process is gone or ending.
std::optional<std::string> read_process_file(pid_t pid, std::string_view name);

// The fields of /proc/PID/stat that tests look at.
struct ProcessStat {
  char state = '\0';              // 'Z' once the process has ended, unreaped
  pid_t parent = 0;               // the parent's PID
  std::uint64_t start_ticks = 0;  // started this many clock ticks after boot
};

// nullopt when the process is gone.
std::optional<ProcessStat> process_stat(pid_t pid);

// The program's own argument (argv[0]) as /proc shows it; empty while an
// exec still lays out the new program's arguments, for a zombie, and once
// the process is gone.
std::string first_argument(pid_t pid);

// The PIDs /proc lists now; empty when it cannot be listed.
std::vector<pid_t> listed_processes();

}  // namespace quelt::testing
