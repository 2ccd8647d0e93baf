#include "cli/engine/root_launch_record.h"

#include <sys/stat.h>

#include <cstdio>

#include "cli/small_file.h"

namespace quelt::cli {
namespace {

constexpr std::int64_t kMaxPid = 2147483647;
// Four decimal numbers of at most 20 digits, three blanks and a line end.
constexpr std::size_t kMaxRecordBytes = 96;
// A stat line is the name (at most 64 bytes even escaped) and 50 numbers.
constexpr std::size_t kMaxStatBytes = 2048;
// Field 22, counted from field 3 (the state), which follows the last ")".
constexpr int kStartTicksFieldAfterName = 22 - 3;

// Reads decimal digits at *p (at least one); false on overflow of uint64.
bool read_decimal(const char** p, const char* end, std::uint64_t* value) {
  const char* start = *p;
  std::uint64_t result = 0;
  for (; *p < end && **p >= '0' && **p <= '9'; ++*p) {
    const auto digit = static_cast<std::uint64_t>(**p - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return *p > start;
}

// " PORT" with the port in 1..65535.
bool read_port_field(const char** p, const char* end) {
  std::uint64_t port = 0;
  if (*p == end || *(*p)++ != ' ') return false;
  return read_decimal(p, end, &port) && port >= 1 && port <= 65535;
}

// "<pid> <start ticks>", then `ports` port fields, then at most one "\n".
bool parse_record(const char* text, std::size_t size, int ports, LaunchRecord* record) {
  const char* p = text;
  const char* end = text + size;
  std::uint64_t pid = 0;
  std::uint64_t start_ticks = 0;
  if (!read_decimal(&p, end, &pid) || p == end || *p++ != ' ') return false;
  if (!read_decimal(&p, end, &start_ticks)) return false;
  for (int port = 0; port < ports; ++port) {
    if (!read_port_field(&p, end)) return false;
  }
  if (p < end && *p == '\n') ++p;
  if (p != end || pid < 2 || pid > static_cast<std::uint64_t>(kMaxPid)) return false;
  *record = {.pid = static_cast<std::int64_t>(pid), .start_ticks = start_ticks};
  return true;
}

// Whether `launch`'s PID still names the process it recorded.
bool launch_still_runs(const LaunchRecord& launch) {
  char stat_path[40];
  std::snprintf(stat_path, sizeof stat_path, "/proc/%lld/stat", static_cast<long long>(launch.pid));
  char line[kMaxStatBytes];
  const long line_size = read_small_file(stat_path, line, sizeof line);
  if (line_size < 0 || static_cast<std::size_t>(line_size) == sizeof line) return false;
  std::uint64_t start_ticks = 0;
  return parse_stat_start_ticks(line, static_cast<std::size_t>(line_size), &start_ticks) &&
         start_ticks == launch.start_ticks;
}

}  // namespace

bool parse_launch_record(const char* text, std::size_t size, LaunchRecord* record) {
  return parse_record(text, size, 0, record);
}

bool parse_engine_launch_record(const char* text, std::size_t size, LaunchRecord* record) {
  return parse_record(text, size, 2, record);
}

bool parse_stat_start_ticks(const char* text, std::size_t size, std::uint64_t* start_ticks) {
  const char* end = text + size;
  const char* p = end;
  while (p > text && p[-1] != ')') --p;
  if (p == text) return false;
  for (int field = 0; field <= kStartTicksFieldAfterName; ++field) {
    if (p == end || *p != ' ') return false;
    ++p;
    const char* value = p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    if (p == value) return false;
    if (field == kStartTicksFieldAfterName) {
      const char* digits = value;
      return read_decimal(&digits, p, start_ticks) && digits == p;
    }
  }
  return false;
}

bool live_launch(const char* path, uid_t uid, RecordForm form, LaunchRecord* launch) {
  char text[kMaxRecordBytes + 1];
  struct stat status {};
  const long size = read_small_file(path, text, sizeof text, &status);
  if (size < 0 || static_cast<std::size_t>(size) > kMaxRecordBytes || status.st_uid != uid) {
    return false;
  }
  const auto length = static_cast<std::size_t>(size);
  LaunchRecord record;
  const bool parsed = form == RecordForm::Root ? parse_launch_record(text, length, &record)
                                               : parse_engine_launch_record(text, length, &record);
  if (!parsed || !launch_still_runs(record)) return false;
  *launch = record;
  return true;
}

bool root_engine_runs(const char* path, uid_t uid) {
  LaunchRecord launch;
  return live_launch(path, uid, RecordForm::Root, &launch);
}

}  // namespace quelt::cli
