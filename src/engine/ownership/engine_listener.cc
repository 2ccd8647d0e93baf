#include "engine/ownership/engine_listener.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/ownership/loopback_listener.h"

namespace quelt::engine {
namespace {

// What a live recorded process whose descriptors we may not read counts as.
enum class Unreadable { NotOurs, Ours };

// Whether the record `record_file` is ours and its process holds the socket
// `inode`.
bool recorded_engine_holds(const char* engine_data_dir, const char* record_file, RecordForm form,
                           const RecordOwners& owners, std::uint64_t inode, Unreadable unreadable) {
  char path[4096];
  const int size = std::snprintf(path, sizeof path, "%s/%s", engine_data_dir, record_file);
  if (size < 0 || static_cast<std::size_t>(size) >= sizeof path) return false;
  LaunchRecord launch;
  if (judge_launch_record(path, form, owners, engine_data_dir, &launch) != RecordVerdict::Ours) {
    return false;
  }
  const SocketHolding holding = process_holds_socket(launch.pid, inode);
  return holding == SocketHolding::Holds ||
         (holding == SocketHolding::CannotTell && unreadable == Unreadable::Ours);
}

}  // namespace

SocketHolding process_holds_socket(std::int64_t pid, std::uint64_t inode) {
  char fd_dir[40];
  std::snprintf(fd_dir, sizeof fd_dir, "/proc/%lld/fd", static_cast<long long>(pid));
  DIR* dir = ::opendir(fd_dir);
  if (dir == nullptr) {
    return errno == EACCES || errno == EPERM ? SocketHolding::CannotTell
                                             : SocketHolding::DoesNotHold;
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
  }
  ::closedir(dir);
  return holding;
}

ListenerVerdict judge_loopback_listener(std::uint16_t port, const char* engine_data_dir,
                                        const RecordOwners& owners) {
  const ListenerOwner owner = loopback_listener_owner(port);
  if (!owner.found) return ListenerVerdict::Nothing;
  if (recorded_engine_holds(engine_data_dir, kEngineLaunchRecordFile, RecordForm::Engine, owners,
                            owner.inode, Unreadable::NotOurs)) {
    return ListenerVerdict::OurEngine;
  }
  if (owner.uid == 0 &&
      recorded_engine_holds(engine_data_dir, kRootLaunchRecordFile, RecordForm::Root, owners,
                            owner.inode, Unreadable::Ours)) {
    return ListenerVerdict::OurEngine;
  }
  return owner.uid == owners.account ? ListenerVerdict::SameAccount : ListenerVerdict::OtherAccount;
}

SocketHolding listener_of_process(std::uint16_t port, std::int64_t pid) {
  const ListenerOwner owner = loopback_listener_owner(port);
  if (!owner.found) return SocketHolding::DoesNotHold;
  const SocketHolding holding = process_holds_socket(pid, owner.inode);
  // Another account's descriptors are closed to us; of those only root's
  // listener can be the process we launched through sudo.
  if (holding == SocketHolding::CannotTell && owner.uid != 0) return SocketHolding::DoesNotHold;
  return holding;
}

}  // namespace quelt::engine
