#pragma once
// Whether our own root (TUN) engine is running, told by the launch record
// its start leaves at "{data dir}/mihomo/mihomo-root.launch": one line
// "<pid> <start ticks>\n", the start ticks being field 22 of /proc/PID/stat
// when the engine was launched. A PID alone could by now name any process;
// with the start time it names the one launch.
//
// The engine side reads the same record with its own reader. This second,
// few-line reading exists because `proxy-port` must answer with the C
// library alone (see main.cc), so it is plain C library code. Thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quelt::cli {

// Relative to the data directory.
inline constexpr char kRootLaunchRecordName[] = "mihomo/mihomo-root.launch";

struct LaunchRecord {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
};

// Reads a record: decimal PID, one blank, decimal start ticks, then at most
// one "\n". The PID lies in 2..2^31-1. False for anything else.
bool parse_launch_record(const char* text, std::size_t size, LaunchRecord* record);

// Field 22 (the start time in clock ticks) of a /proc/PID/stat line. The
// process name in field 2 may hold blanks and ")", so the fields are counted
// from the line's last ")". False when the line has no such field.
bool parse_stat_start_ticks(const char* text, std::size_t size, std::uint64_t* start_ticks);

// True when the record at `path` is a regular file owned by `uid` that
// reads as a record, and its process is alive with the recorded start time.
bool root_engine_runs(const char* path, uid_t uid);

}  // namespace quelt::cli
