#pragma once
// Whether the engines this account started still run, told by the launch
// records their starts leave in "{data dir}/mihomo/":
//  - "mihomo-root.launch", our root (TUN) engine: one line
//    "<pid> <start ticks>\n";
//  - "engine.launch", the engine started last: one line
//    "<pid> <start ticks> <mixed port> <api port>\n".
// The start ticks are field 22 of /proc/PID/stat when the engine was
// launched. A PID alone could by now name any process; with the start time
// it names the one launch.
//
// The engine side reads the same records with its own readers. This second,
// few-line reading exists because `proxy-port` must answer with the C
// library alone (see main.cc), so it is plain C library code. Thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quelt::cli {

// Relative to the data directory.
inline constexpr char kRootLaunchRecordName[] = "mihomo/mihomo-root.launch";
inline constexpr char kEngineLaunchRecordName[] = "mihomo/engine.launch";

struct LaunchRecord {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
};

// Reads a root record: decimal PID, one blank, decimal start ticks, then at
// most one "\n". The PID lies in 2..2^31-1. False for anything else.
bool parse_launch_record(const char* text, std::size_t size, LaunchRecord* record);

// Reads an engine record: the two fields of a root record, then a blank
// and the mixed port, a blank and the control port (each 1..65535), then at
// most one "\n". Only the process is kept. False for anything else.
bool parse_engine_launch_record(const char* text, std::size_t size, LaunchRecord* record);

// Field 22 (the start time in clock ticks) of a /proc/PID/stat line. The
// process name in field 2 may hold blanks and ")", so the fields are counted
// from the line's last ")". False when the line has no such field.
bool parse_stat_start_ticks(const char* text, std::size_t size, std::uint64_t* start_ticks);

enum class RecordForm { Root, Engine };

// The live launch of the record at `path`: true when it is a regular file
// owned by `uid` that reads as a record of `form`, and its process is alive
// with the recorded start time.
bool live_launch(const char* path, uid_t uid, RecordForm form, LaunchRecord* launch);

// live_launch of a root record.
bool root_engine_runs(const char* path, uid_t uid);

}  // namespace quelt::cli
