// What the ownership checks read from /proc: rows of the kernel's socket
// tables, a process's stat line (whose name field the process chooses) and
// its command line (all of it the process's own choice).
// Each reading must stay inside its bytes and take them apart without
// crashing. The launch records have their own target (engine_root_launch).

#include <cstddef>
#include <cstdint>

#include "engine/ownership/launch_record.h"
#include "engine/ownership/loopback_listener.h"
#include "fuzz/fuzz_target.h"

QUELT_FUZZ_TARGET(engine_proc_tables_fuzz) {
  const char* text = reinterpret_cast<const char*>(data);

  quelt::engine::SocketTableRow row;
  (void)quelt::engine::parse_socket_table_row(text, size, &row);

  std::uint64_t start_ticks = 0;
  (void)quelt::engine::parse_stat_start_ticks(text, size, &start_ticks);

  (void)quelt::engine::command_line_names_engine_dir(text, size, "/home/u/.quelt-cli/mihomo/");

  return 0;
}
