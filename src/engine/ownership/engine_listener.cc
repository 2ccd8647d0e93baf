#include "engine/ownership/engine_listener.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/ownership/loopback_listener.h"

namespace quelt::engine {
namespace {

bool denied(int error) { return error == EACCES || error == EPERM; }

std::atomic<std::uint64_t> judgements_made{0};

// Counts a judgement as it returns, after the socket tables were read: a
// connection opened before then may have reached whoever listened before.
struct CountedJudgement {
  CountedJudgement() = default;
  CountedJudgement(const CountedJudgement&) = delete;
  CountedJudgement& operator=(const CountedJudgement&) = delete;
  ~CountedJudgement() { judgements_made.fetch_add(1); }
};

// Whether the listening socket `owner` is one of the sockets of the process
// `pid` started at `start_ticks` (see the header: descriptors first, the
// socket's account where they cannot be read). CannotTell when neither can
// be seen (the process is gone, or /proc hides it) or the process is ending.
SocketHolding socket_of_process(const ListenerOwner& owner, std::int64_t pid,
                                std::uint64_t start_ticks) {
  const SocketHolding seen = process_holds_socket(pid, owner.inode);
  if (seen == SocketHolding::Holds) return seen;
  if (seen == SocketHolding::DoesNotHold) {
    // Looked at after the descriptors: an engine that was ending (at start,
    // say) had dropped them while its listener still stood in the table.
    return process_runs_on(pid, start_ticks) ? seen : SocketHolding::CannotTell;
  }
  // The process, still as launched, must run as the socket's account.
  if (process_still_runs_as(pid, start_ticks, owner.uid)) return SocketHolding::Holds;
  return process_still_runs_as(pid, start_ticks, -1) ? SocketHolding::DoesNotHold
                                                     : SocketHolding::CannotTell;
}

// Whether the record `record_file` is ours and the listener `owner` is a
// socket of its process.
bool recorded_engine_holds(const char* engine_data_dir, const char* record_file, RecordForm form,
                           const RecordOwners& owners, const ListenerOwner& owner) {
  char path[4096];
  const int size = std::snprintf(path, sizeof path, "%s/%s", engine_data_dir, record_file);
  if (size < 0 || static_cast<std::size_t>(size) >= sizeof path) return false;
  LaunchRecord launch;
  if (judge_launch_record(path, form, owners, engine_data_dir, &launch) != RecordVerdict::Ours) {
    return false;
  }
  return socket_of_process(owner, launch.pid, launch.start_ticks) == SocketHolding::Holds;
}

}  // namespace

SocketHolding process_holds_socket(std::int64_t pid, std::uint64_t inode) {
  char fd_dir[40];
  std::snprintf(fd_dir, sizeof fd_dir, "/proc/%lld/fd", static_cast<long long>(pid));
  DIR* dir = ::opendir(fd_dir);
  if (dir == nullptr) {
    return denied(errno) ? SocketHolding::CannotTell : SocketHolding::DoesNotHold;
  }
  char wanted[40];
  const int wanted_size =
      std::snprintf(wanted, sizeof wanted, "socket:[%llu]", static_cast<unsigned long long>(inode));
  SocketHolding holding = SocketHolding::DoesNotHold;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[sizeof wanted];
    const ssize_t size = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
    if (size == wanted_size && std::memcmp(target, wanted, static_cast<std::size_t>(size)) == 0) {
      holding = SocketHolding::Holds;
      break;
    }
    // The list of a process given capabilities reads, its links do not
    // (one check covers them all).
    if (size < 0 && denied(errno)) {
      holding = SocketHolding::CannotTell;
      break;
    }
  }
  ::closedir(dir);
  return holding;
}

ListenerVerdict judge_loopback_listener(std::uint16_t port, const char* engine_data_dir,
                                        const RecordOwners& owners) {
  const CountedJudgement counted;
  const ListenerOwner owner = loopback_listener_owner(port);
  if (!owner.found) return ListenerVerdict::Nothing;
  if (recorded_engine_holds(engine_data_dir, kEngineLaunchRecordFile, RecordForm::Engine, owners,
                            owner)) {
    return ListenerVerdict::OurEngine;
  }
  // The root engine's sockets are root's: no other listener needs its record read.
  if (owner.uid == 0 && recorded_engine_holds(engine_data_dir, kRootLaunchRecordFile,
                                              RecordForm::Root, owners, owner)) {
    return ListenerVerdict::OurEngine;
  }
  return owner.uid == owners.account ? ListenerVerdict::SameAccount : ListenerVerdict::OtherAccount;
}

PortListener listener_of_process(std::uint16_t port, std::int64_t pid) {
  const CountedJudgement counted;
  const ListenerOwner owner = loopback_listener_owner(port);
  if (!owner.found) return PortListener::Nothing;
  std::uint64_t start_ticks = 0;
  if (!process_start_ticks(pid, &start_ticks)) return PortListener::Unknown;
  switch (socket_of_process(owner, pid, start_ticks)) {
    case SocketHolding::Holds:
      return PortListener::Process;
    case SocketHolding::DoesNotHold:
      return PortListener::Another;
    case SocketHolding::CannotTell:
      break;
  }
  return PortListener::Unknown;
}

std::uint64_t listener_judgements_made() { return judgements_made.load(); }

}  // namespace quelt::engine
