/*
 * Finds the owner and socket inode of the loopback listener on a port. It then looks for that
 * inode among the descriptors of the process a launch record names: first the account's engine
 * record, and for a root listener the root record. process_holds_socket reads /proc, and
 * recorded_engine_holds adds the check that the record is still live.
 */
#include "cli/engine/engine_listener.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/engine/launch_paths.h"
#include "cli/engine/root_launch_record.h"
#include "cli/shell/loopback_listener.h"

namespace quelt::cli {
namespace {

// What a live recorded process whose descriptors we may not read counts as.
enum class Unreadable { NotOurs, Ours };

// Whether the process of the record `record_name` still runs and holds the
// socket `inode`.
bool recorded_engine_holds(const char* data_dir, const char* record_name, RecordForm form,
                           uid_t uid, std::uint64_t inode, Unreadable unreadable) {
  char path[kPathCapacity];
  LaunchRecord launch;
  // A path too long for the buffer, or a record whose process no longer runs as recorded, counts
  // as not holding the socket.
  if (!join_path(data_dir, record_name, path) || !live_launch(path, uid, form, &launch)) {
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
    // Only a permission error means the descriptor list exists but is closed to us; any other
    // failure, a vanished process included, is DoesNotHold.
    return errno == EACCES || errno == EPERM ? SocketHolding::CannotTell
                                             : SocketHolding::DoesNotHold;
  }
  char wanted[40];
  const int wanted_size =
      std::snprintf(wanted, sizeof wanted, "socket:[%llu]", static_cast<unsigned long long>(inode));
  SocketHolding holding = SocketHolding::DoesNotHold;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // readlinkat adds no terminating zero, hence the comparison by size and memcmp. A link longer
    // than this buffer is cut to its full size, which never equals wanted_size.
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

ListenerVerdict judge_loopback_listener(std::uint16_t port, const char* data_dir, uid_t uid) {
  const ListenerOwner owner = loopback_listener_owner(port);
  if (!owner.found) return ListenerVerdict::Nothing;
  if (recorded_engine_holds(data_dir, kEngineLaunchRecordName, RecordForm::Engine, uid, owner.inode,
                            Unreadable::NotOurs)) {
    return ListenerVerdict::OurEngine;
  }
  // Only a root-owned listener is checked against the root record, and there an unreadable
  // descriptor list counts as ours.
  if (owner.uid == 0 && recorded_engine_holds(data_dir, kRootLaunchRecordName, RecordForm::Root,
                                              uid, owner.inode, Unreadable::Ours)) {
    return ListenerVerdict::OurEngine;
  }
  return owner.uid == uid ? ListenerVerdict::SameAccount : ListenerVerdict::OtherAccount;
}

}  // namespace quelt::cli
