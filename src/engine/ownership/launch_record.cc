#include "engine/ownership/launch_record.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/ownership/small_file.h"

namespace quelt::engine {
namespace {

constexpr std::int64_t kMaxPid = 2147483647;
// Four decimal numbers of at most 20 digits, three blanks and a line end.
constexpr std::size_t kMaxRecordBytes = 96;
// A stat line is the name (at most 64 bytes even escaped) and 50 numbers.
constexpr std::size_t kMaxStatBytes = 2048;
// Field 22, counted from field 3 (the state), which follows the last ")".
constexpr int kStartTicksFieldAfterName = 22 - 3;
// Field 9: the kernel's flags of the process; PF_EXITING among them.
constexpr int kFlagsFieldAfterName = 9 - 3;
constexpr std::uint64_t kProcessExiting = 0x4;
// A status file runs to about 1.5 KiB (more with many supplementary
// groups); its Uid line comes within the first few hundred bytes.
constexpr std::size_t kMaxStatusBytes = 8192;
// An engine's command line: the program and the engine folder (each a
// path) and three short options. A longer one is no launch of ours.
constexpr std::size_t kMaxCommandLineBytes = 2 * PATH_MAX + 64;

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

// A number as the writer writes it: digits without a leading zero.
bool read_field(const char** p, const char* end, std::uint64_t* value) {
  const char* start = *p;
  if (!read_decimal(p, end, value)) return false;
  return *p - start == 1 || *start != '0';
}

// " PORT" with the port in 1..65535.
bool read_port_field(const char** p, const char* end, std::uint16_t* port) {
  std::uint64_t value = 0;
  if (*p == end || *(*p)++ != ' ') return false;
  if (!read_field(p, end, &value) || value < 1 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// Field `index` of a stat line counted from field 3 (the state), which
// follows the name's last ")": a decimal number.
bool read_stat_field(const char* text, std::size_t size, int index, std::uint64_t* value) {
  const char* end = text + size;
  const char* p = end;
  while (p > text && p[-1] != ')') --p;
  if (p == text) return false;
  for (int field = 0; field <= index; ++field) {
    if (p == end || *p != ' ') return false;
    ++p;
    const char* begin = p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    if (p == begin) return false;
    if (field == index) {
      const char* digits = begin;
      return read_decimal(&digits, p, value) && digits == p;
    }
  }
  return false;
}

struct ProcessStat {
  bool zombie = false;
  // On its way out (PF_EXITING): its descriptors are being closed, and the
  // sockets they held may linger in the tables a moment longer.
  bool exiting = false;
  std::uint64_t start_ticks = 0;
};

bool read_process_stat(std::int64_t pid, ProcessStat* stat) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  char line[kMaxStatBytes];
  const long size = read_small_file(path, line, sizeof line);
  if (size < 0 || static_cast<std::size_t>(size) == sizeof line) return false;
  const auto length = static_cast<std::size_t>(size);
  if (!parse_stat_start_ticks(line, length, &stat->start_ticks)) return false;
  const char* close = static_cast<const char*>(::memrchr(line, ')', length));
  stat->zombie = close != nullptr && line + length - close > 2 && close[2] == 'Z';
  std::uint64_t flags = 0;
  stat->exiting = read_stat_field(line, length, kFlagsFieldAfterName, &flags) &&
                  (flags & kProcessExiting) != 0;
  return true;
}

// The stat of `pid` when it is a process started at `start_ticks` and no
// zombie.
bool read_live_stat(std::int64_t pid, std::uint64_t start_ticks, ProcessStat* stat) {
  return pid >= 2 && pid <= kMaxPid && read_process_stat(pid, stat) && !stat->zombie &&
         stat->start_ticks == start_ticks;
}

// Whose launch a PID is judged for: one of this run's own user, which
// signal 0 would reach, or one of another account (root's engine, for an
// account), which it may not.
enum class LaunchAccount { Own, Other };

// Whether a process holds `pid` that this account cannot read, and that
// may be the launch: its stat cannot be opened (its /proc entry is hidden
// or closed to us, or no /proc is mounted) while signal 0 finds it. A
// refused signal (EPERM) finds another account's process, which only a
// launch of another account could be.
bool process_unreadable(std::int64_t pid, LaunchAccount launch_account) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  char line[kMaxStatBytes];
  if (read_small_file(path, line, sizeof line) >= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM && launch_account == LaunchAccount::Other;
}

// Whether a record that could not be read (read_small_file's errno
// `failure`) is really absent: no file, a symlink (refused, never
// followed) or no regular file. Any other failure, such as a file closed
// to this account, leaves a record that may name an engine.
bool record_absent(int failure) {
  return failure == ENOENT || failure == ENOTDIR || failure == ELOOP || failure == EINVAL;
}

// Whether other accounts' processes are kept from this account (/proc
// mounted hidepid, or none mounted). PID 1 is root's: where this account
// can read its stat, the folder's scan sees root's engine too, and a
// record closed to the account hides nothing the scan would miss.
bool other_accounts_hidden() {
  char line[kMaxStatBytes];
  return read_small_file("/proc/1/stat", line, sizeof line) < 0;
}

// Whether the paths `a` and `b` (of the given lengths) read the same, a run
// of "/" counting as one and a trailing "/" ignored.
bool same_path(const char* a, std::size_t a_size, const char* b, std::size_t b_size) {
  const auto trimmed = [](const char* p, std::size_t size) {
    while (size > 1 && p[size - 1] == '/') --size;
    return size;
  };
  const char* a_end = a + trimmed(a, a_size);
  const char* b_end = b + trimmed(b, b_size);
  while (a < a_end && b < b_end) {
    if (*a != *b) return false;
    const bool slash = *a == '/';
    ++a;
    ++b;
    if (!slash) continue;
    while (a < a_end && *a == '/') ++a;
    while (b < b_end && *b == '/') ++b;
  }
  return a == a_end && b == b_end;
}

// A run of bytes in a path.
struct PathPart {
  const char* text = nullptr;
  std::size_t size = 0;
  bool operator==(const PathPart& other) const {
    return size == other.size && std::memcmp(text, other.text, size) == 0;
  }
};

// The last component of the path `path` (`size` bytes), a trailing "/"
// ignored.
PathPart last_component(const char* path, std::size_t size) {
  while (size > 0 && path[size - 1] == '/') --size;
  const char* begin = path + size;
  while (begin > path && begin[-1] != '/') --begin;
  return {.text = begin, .size = static_cast<std::size_t>(path + size - begin)};
}

// Whether the absolute path `path` (`size` bytes) is /proc or lies below
// it, a run of "/" counting as one.
bool under_proc(const char* path, std::size_t size) {
  const char* end = path + size;
  while (path < end && *path == '/') ++path;
  const auto rest = static_cast<std::size_t>(end - path);
  return rest >= 4 && std::memcmp(path, "proc", 4) == 0 && (rest == 4 || path[4] == '/');
}

// Whether a "-d" argument `value` that does not read as the engine folder
// may still name it under another spelling, such as a home reached through
// a symlink, and so is worth a look-up. Only an absolute argument: a
// relative one was resolved in its process's own working directory, and
// every launch of ours passes an absolute folder. Only one that ends in the
// folder's own name (`folder_name`): every spelling of a launch of ours
// does. Never one below /proc, whose entries lead into other processes'
// roots and descriptors.
bool may_name_folder(const char* value, std::size_t value_size, const PathPart& folder_name) {
  return value[0] == '/' && folder_name.size > 0 &&
         last_component(value, value_size) == folder_name && !under_proc(value, value_size);
}

// Whether `value` and `engine_dir` are one directory (device and inode).
bool same_directory(const char* value, const char* engine_dir, FolderLookUp look_up) {
  struct stat named {};
  struct stat ours {};
  return look_up(value, &named) == 0 && S_ISDIR(named.st_mode) && look_up(engine_dir, &ours) == 0 &&
         named.st_dev == ours.st_dev && named.st_ino == ours.st_ino;
}

// A look-up that takes every path it is asked about for the folder: what
// a command line names then is what the rules would look up, unseen.
int every_path_the_folder(const char*, struct stat* status) {
  *status = {};
  status->st_mode = S_IFDIR;
  return 0;
}

bool process_command_line_names(std::int64_t pid, const char* engine_dir, FolderLookUp look_up) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%lld/cmdline", static_cast<long long>(pid));
  char command_line[kMaxCommandLineBytes];
  const long size = read_small_file(path, command_line, sizeof command_line);
  if (size <= 0 || static_cast<std::size_t>(size) == sizeof command_line) return false;
  return command_line_names_engine_dir(command_line, static_cast<std::size_t>(size), engine_dir,
                                       look_up);
}

}  // namespace

bool parse_launch_record(const char* text, std::size_t size, RecordForm form,
                         LaunchRecord* record) {
  const char* p = text;
  const char* end = text + size;
  LaunchRecord parsed;
  std::uint64_t pid = 0;
  if (!read_field(&p, end, &pid) || p == end || *p++ != ' ') return false;
  if (!read_field(&p, end, &parsed.start_ticks)) return false;
  if (form == RecordForm::Engine && (!read_port_field(&p, end, &parsed.mixed_port) ||
                                     !read_port_field(&p, end, &parsed.api_port))) {
    return false;
  }
  if (p == end || *p++ != '\n' || p != end) return false;
  if (pid < 2 || pid > static_cast<std::uint64_t>(kMaxPid)) return false;
  parsed.pid = static_cast<std::int64_t>(pid);
  *record = parsed;
  return true;
}

bool parse_stat_start_ticks(const char* text, std::size_t size, std::uint64_t* start_ticks) {
  return read_stat_field(text, size, kStartTicksFieldAfterName, start_ticks);
}

bool process_start_ticks(std::int64_t pid, std::uint64_t* start_ticks) {
  ProcessStat stat;
  if (pid < 2 || pid > kMaxPid || !read_process_stat(pid, &stat)) return false;
  *start_ticks = stat.start_ticks;
  return true;
}

RecordOwners record_owners_for(uid_t invoking_account) {
  return {.account = invoking_account, .self = ::geteuid()};
}

bool command_line_names_engine_dir(const char* command_line, std::size_t size,
                                   const char* engine_dir, FolderLookUp look_up) {
  if (engine_dir == nullptr || *engine_dir == '\0') return false;
  const std::size_t dir_size = std::strlen(engine_dir);
  const PathPart folder_name = last_component(engine_dir, dir_size);
  const char* end = command_line + size;
  // The value to look up when none reads as the folder: the last one that
  // may name it, as the engine keeps the last of a repeated option.
  const char* to_look_up = nullptr;
  // The program's own argument is skipped: "-d" is one of its options.
  const char* argument = static_cast<const char*>(std::memchr(command_line, '\0', size));
  while (argument != nullptr && ++argument < end) {
    const char* argument_end = static_cast<const char*>(
        std::memchr(argument, '\0', static_cast<std::size_t>(end - argument)));
    if (argument_end == nullptr) return false;  // not as the kernel lays arguments out
    const bool option = argument_end - argument == 2 && argument[0] == '-' && argument[1] == 'd';
    if (option && argument_end + 1 < end) {
      const char* value = argument_end + 1;
      const char* value_end =
          static_cast<const char*>(std::memchr(value, '\0', static_cast<std::size_t>(end - value)));
      if (value_end != nullptr) {
        const auto value_size = static_cast<std::size_t>(value_end - value);
        if (same_path(value, value_size, engine_dir, dir_size)) return true;
        if (may_name_folder(value, value_size, folder_name)) to_look_up = value;
      }
    }
    argument = argument_end;
  }
  return to_look_up != nullptr && same_directory(to_look_up, engine_dir, look_up);
}

bool process_names_engine_dir(std::int64_t pid, const char* engine_dir) {
  return process_command_line_names(pid, engine_dir, ::stat);
}

bool process_may_name_engine_dir(std::int64_t pid, const char* engine_dir) {
  return process_command_line_names(pid, engine_dir, every_path_the_folder);
}

bool read_real_uid(std::int64_t pid, std::uint64_t* uid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%lld/status", static_cast<long long>(pid));
  char text[kMaxStatusBytes];
  // A file that fills the buffer is read no further: the Uid line comes
  // early, before the supplementary groups, whose list can run to many
  // kilobytes for an account in hundreds of groups. A line cut short at the
  // buffer's end has no tab after its first number and reads as no line.
  const long size = read_small_file(path, text, sizeof text);
  if (size < 0) return false;
  const char* end = text + size;
  static constexpr char kUidLine[] = "\nUid:\t";
  const char* line = static_cast<const char*>(
      ::memmem(text, static_cast<std::size_t>(size), kUidLine, sizeof kUidLine - 1));
  if (line == nullptr) return false;
  const char* p = line + sizeof kUidLine - 1;
  return read_decimal(&p, end, uid) && p < end && *p == '\t';
}

bool process_still_runs_as(std::int64_t pid, std::uint64_t start_ticks, long long owner) {
  ProcessStat stat;
  if (!read_live_stat(pid, start_ticks, &stat)) return false;
  if (owner < 0) return true;
  std::uint64_t real_uid = 0;
  return read_real_uid(pid, &real_uid) && real_uid == static_cast<std::uint64_t>(owner);
}

bool process_runs_on(std::int64_t pid, std::uint64_t start_ticks) {
  ProcessStat stat;
  return read_live_stat(pid, start_ticks, &stat) && !stat.exiting;
}

bool launch_process_runs(const LaunchProcess& process) {
  return process_still_runs_as(process.pid, process.start_ticks, process.owner) &&
         process_names_engine_dir(process.pid, process.engine_dir);
}

RecordVerdict judge_launch_record(const char* path, RecordForm form, const RecordOwners& owners,
                                  const char* engine_dir, LaunchRecord* record) {
  char text[kMaxRecordBytes + 1];
  struct stat status {};
  const long size = read_small_file(path, text, sizeof text, &status, Links::Refuse);
  if (size < 0) {
    if (record_absent(errno)) return RecordVerdict::Missing;
    return other_accounts_hidden() ? RecordVerdict::CannotTell : RecordVerdict::Missing;
  }
  LaunchRecord read;
  if (static_cast<std::size_t>(size) > kMaxRecordBytes ||
      !parse_launch_record(text, static_cast<std::size_t>(size), form, &read)) {
    return RecordVerdict::Stale;
  }
  *record = read;
  if (status.st_uid != owners.account && status.st_uid != owners.self) return RecordVerdict::Stale;
  const long long started_as = form == RecordForm::Root ? 0 : status.st_uid;
  const bool runs = launch_process_runs({.pid = read.pid,
                                         .start_ticks = read.start_ticks,
                                         .owner = started_as,
                                         .engine_dir = engine_dir});
  if (runs) return RecordVerdict::Ours;
  const LaunchAccount launch_account =
      started_as == static_cast<long long>(owners.self) ? LaunchAccount::Own : LaunchAccount::Other;
  return process_unreadable(read.pid, launch_account) ? RecordVerdict::CannotTell
                                                      : RecordVerdict::Stale;
}

}  // namespace quelt::engine
