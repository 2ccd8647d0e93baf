#pragma once
// Whether the listener that a connection to 127.0.0.1:PORT reaches is the
// engine this data directory's program started. A port that answers says
// nothing about whose program listens there: another program of the same
// account (another mihomo, run without a secret) answers the control API's
// GET /version as well as ours does. The listener counts as our engine only
// when its socket is one of the descriptors of the process a launch record
// names (root_launch_record.h), that process still being the one recorded:
//  - "engine.launch", the engine this account started last;
//  - "mihomo-root.launch", our root (TUN) engine, for a listener of root's.
//    Root's descriptors are closed to other accounts: where they cannot be
//    read, the live record alone speaks for the listener.
// The control API checks our secret on top of this (api_health.h);
// `proxy-port` (main.cc) goes by this alone.
//
// Plain C library code: `proxy-port` asks at every shell start. A call
// reads each socket table at most once and no more of /proc than the
// recorded processes' descriptor lists. Thread-safe.

#include <sys/types.h>

#include <cstdint>

namespace quelt::cli {

enum class ListenerVerdict {
  Nothing,       // no listener on the port (loopback or any address)
  OurEngine,     // the socket of our recorded engine
  SameAccount,   // another program of this account
  OtherAccount,  // another account's (root's included)
};

// `uid` is the account the data directory belongs to (the caller's real
// uid); the records must be its files.
ListenerVerdict judge_loopback_listener(std::uint16_t port, const char* data_dir, uid_t uid);

enum class SocketHolding {
  Holds,
  DoesNotHold,  // also when the process is gone
  CannotTell,   // its descriptors are not ours to read (another account's)
};

// Whether one of `pid`'s open descriptors is the socket `inode`
// (/proc/PID/fd/N links to "socket:[INODE]").
SocketHolding process_holds_socket(std::int64_t pid, std::uint64_t inode);

}  // namespace quelt::cli
