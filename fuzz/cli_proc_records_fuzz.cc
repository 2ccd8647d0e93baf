// What the proxy marker check reads besides the marker: rows of the kernel's
// socket tables, a process's stat line (whose name field the process
// chooses) and the engines' launch records, files in the user's data
// directory. Each reading must stay inside its bytes and take them apart
// without crashing.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "cli/engine/root_launch_record.h"
#include "cli/shell/loopback_listener.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(cli_proc_records_fuzz) {
  const char* text = reinterpret_cast<const char*>(data);

  quelt::cli::SocketTableRow row;
  (void)quelt::cli::parse_socket_table_row(text, size, &row);

  std::uint64_t start_ticks = 0;
  (void)quelt::cli::parse_stat_start_ticks(text, size, &start_ticks);

  for (auto parse : {quelt::cli::parse_launch_record, quelt::cli::parse_engine_launch_record}) {
    quelt::cli::LaunchRecord record;
    if (parse(text, size, &record) && (record.pid < 2 || record.pid > 2147483647)) {
      __builtin_trap();
    }
  }
  return 0;
}
