#pragma once
// The launch records an engine start leaves in the engine's data directory
// ("{data dir}/mihomo/"), and the one judgement of whether a record still
// names an engine of ours:
//  - "mihomo-root.launch", a root engine (TUN, or any start made as root):
//    one line "<pid> <start ticks>\n";
//  - "engine.launch", the engine started last: one line
//    "<pid> <start ticks> <mixed port> <api port>\n".
// The start ticks are field 22 of /proc/PID/stat when the engine was
// launched. A PID alone could by now name any process; with the start time
// it names the one launch.
//
// Every reader of the records goes through this file: `proxy-port` (which
// must answer with the C library alone, see cli/main.cc), the front end and
// the core, so that no two of them can disagree about a record. Plain C
// library code; thread-safe; blocking (small files and /proc).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quelt::engine {

// Relative to the engine's data directory.
inline constexpr char kRootLaunchRecordFile[] = "mihomo-root.launch";
inline constexpr char kEngineLaunchRecordFile[] = "engine.launch";

enum class RecordForm { Root, Engine };

struct LaunchRecord {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::uint16_t mixed_port = 0;  // engine records only
  std::uint16_t api_port = 0;    // engine records only
};

// Reads a record of `form` in exactly the writer's form: decimal numbers
// without leading zeros, single blanks, one closing "\n"; the PID in
// 2..2^31-1, the ports in 1..65535. False for anything else.
bool parse_launch_record(const char* text, std::size_t size, RecordForm form, LaunchRecord* record);

// Field 22 (the start time in clock ticks) of a /proc/PID/stat line. The
// process name in field 2 may hold blanks and ")", so the fields are counted
// from the line's last ")". False when the line has no such field.
bool parse_stat_start_ticks(const char* text, std::size_t size, std::uint64_t* start_ticks);

// The start time of a running process (its /proc/PID/stat); false when the
// PID lies outside 2..2^31-1 or the line cannot be read or parsed.
bool process_start_ticks(std::int64_t pid, std::uint64_t* start_ticks);

// Whose records count: those written by the account this run acts for (the
// invoking user, under sudo the one that ran it) or by this run's own
// identity (root under sudo writes root's files). Anyone else's file in the
// data directory is no record of ours.
struct RecordOwners {
  uid_t account = 0;
  uid_t self = 0;
};

// The owners for this process: the invoking account as the caller names
// it, and the effective uid.
RecordOwners record_owners_for(uid_t invoking_account);

// How a folder named on a command line is looked up: stat(2), unless a
// test counts the look-ups.
using FolderLookUp = int (*)(const char* path, struct stat* status);

// Whether a command line (/proc/PID/cmdline: the arguments, each ended by
// a NUL) carries "-d" and then `engine_dir` as two of its arguments after
// the program's own. Every launch of an engine passes its engine folder
// ("{data dir}/mihomo") so, the direct spawn and the TUN helper's alike,
// and nothing else this program starts does. The folder is named by the
// same path as written (a run of "/" counting as one, a trailing "/"
// ignored), or by another absolute path to the same directory (the same
// device and inode, looked up as this process): a home reached once
// through a symlink and once not is one folder. Only a path that ends in
// the folder's own name (as "mihomo") and lies outside /proc is looked up,
// and of a command line at most one: its last such "-d" value, when none
// reads as the folder. A relative argument, or a directory that cannot be
// looked up, names it only as written. False for a null or empty
// `engine_dir`.
bool command_line_names_engine_dir(const char* command_line, std::size_t size,
                                   const char* engine_dir, FolderLookUp look_up = ::stat);

// Whether the command line of the process `pid` (/proc/PID/cmdline) is
// readable, of an engine's length and names the engine folder. One read,
// and nothing of which process `pid` is now: its callers tell that by its
// start time around it (launch_process_runs).
bool process_names_engine_dir(std::int64_t pid, const char* engine_dir);

// Whether the command line of the process `pid` may name the engine folder
// at all: a "-d" value that reads as the folder, or one that the rules
// above would look up, with nothing looked up. One read: for ruling the
// account's own processes out before anything else is read of them.
bool process_may_name_engine_dir(std::int64_t pid, const char* engine_dir);

// The real user of the process `pid`, from the "Uid:" line of
// /proc/PID/status (real, effective, saved, filesystem): a set-user-ID
// program another account started is that account's. Not the owner of
// /proc/PID: that is the effective user (root for such a program), and
// the files inside are root's for a process that may not be dumped, such
// as an engine given capabilities with setcap. One small read of the file's
// start, whatever its size (the groups listed after the Uid line may fill
// many kilobytes); false when it cannot be read.
bool read_real_uid(std::int64_t pid, std::uint64_t* uid);

// The process of a launch as it runs now.
struct LaunchProcess {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
  // The account the process must run as (its real uid); -1 for any.
  long long owner = -1;
  // The engine folder it was launched for (command_line_names_engine_dir);
  // null or empty matches no process.
  const char* engine_dir = nullptr;
};

// Whether the process `pid` started at `start_ticks` still runs, failing
// closed: it exists, is no zombie, and its real user is `owner` (-1 for
// any). Says nothing of what the process is: for a process this program
// just spawned, or one already judged by its launch.
bool process_still_runs_as(std::int64_t pid, std::uint64_t start_ticks, long long owner);

// Whether the process `pid` started at `start_ticks` runs and is not on its
// way out: an ending process drops its descriptors before the kernel closes
// the sockets they held, so what it no longer holds says nothing then.
bool process_runs_on(std::int64_t pid, std::uint64_t start_ticks);

// Whether `process` still runs as launched (process_still_runs_as) and its
// command line is readable, of an engine's length and names the engine
// folder. What quelt launched tells the process, not
// the program file: a file at the engine path replaced, removed or pointed
// elsewhere since the launch changes nothing, and a process that names
// another folder (another program run from the same file) is never ours.
bool launch_process_runs(const LaunchProcess& process);

enum class RecordVerdict {
  // No record file (or not a regular file: a symlink is none), or one
  // closed to this account while it sees every account's processes.
  Missing,
  Stale,  // a file that is no live record of ours
  Ours,   // the live engine of this data directory
  // A record file this account cannot read (root's 0600 file after a run
  // under sudo) while other accounts' processes are hidden from it, or a
  // record of ours whose PID a process holds that this account cannot read
  // (/proc mounted hidepid, or none mounted) and that may be its engine:
  // neither ours to signal nor gone, so the record stays.
  CannotTell,
};

// The one judgement of a record at `path`: ours only when its file is
// owned by one of `owners`, it reads as a record of `form`, and its process
// runs as launched for `engine_dir` (launch_process_runs) as the account
// the record's writer started it as (the file's owner for an engine record,
// root for a root record). CannotTell for a file that is there but cannot
// be read while other accounts' processes are hidden (where they are not,
// the folder's scan finds root's engine: Missing), and instead of Stale
// while a process this account cannot read holds its PID, unless that
// process is another account's (signal 0 refused) and the launch was this
// run's own user's, which signal 0 would have reached. `record` receives
// what was read whenever the file was a record, stale or not.
RecordVerdict judge_launch_record(const char* path, RecordForm form, const RecordOwners& owners,
                                  const char* engine_dir, LaunchRecord* record);

}  // namespace quelt::engine
