#pragma once
// Whether the listener that a connection to 127.0.0.1:PORT reaches is our
// engine. A port that answers says nothing about whose program listens
// there: another program of the same account (another mihomo, run without a
// secret) answers the control API as well as ours does, and a program of
// another account may bind a port our engine was about to take. A listener
// counts as our engine only when its socket is one of the sockets of a
// process that our launch records name (launch_record.h):
//  - "engine.launch", the engine this account started last;
//  - "mihomo-root.launch", our root engine, for a listener of root's.
// A process's sockets are those its descriptors link to. Where they cannot
// be read (root's, to other accounts; and a program given capabilities with
// setcap, even to its own account), a listening socket counts as the
// process's when the socket table names the account the process runs as
// (its real uid) as the socket's owner: any other program of that account
// could read the engine's secret anyway, and the secret still has to be
// answered. Another account's listener never counts.
// Every caller that talks to an engine asks this first: `proxy-port`, the
// front end's health check and the core's control requests; a start asks
// the same of the process it just spawned (listener_of_process).
//
// Plain C library code: `proxy-port` asks at every shell start. A call
// reads each socket table at most once and no more of /proc than the
// recorded processes' descriptor lists (and, where those cannot be read, the
// process's stat, status and command line). Thread-safe.

#include <sys/types.h>

#include <cstdint>

#include "engine/ownership/launch_record.h"

namespace quelt::engine {

enum class ListenerVerdict {
  Nothing,       // no listener on the port (loopback or any address)
  OurEngine,     // the socket of our recorded engine
  SameAccount,   // another program of this account
  OtherAccount,  // another account's (root's included)
};

// `engine_data_dir` holds the launch records; `owners` says whose records
// count (launch_record.h).
ListenerVerdict judge_loopback_listener(std::uint16_t port, const char* engine_data_dir,
                                        const RecordOwners& owners);

enum class SocketHolding {
  Holds,
  DoesNotHold,  // also when the process is gone
  CannotTell,   // its descriptors (the list, or a link in it) are not ours to read
};

// Whether one of `pid`'s open descriptors is the socket `inode`
// (/proc/PID/fd/N links to "socket:[INODE]").
SocketHolding process_holds_socket(std::int64_t pid, std::uint64_t inode);

enum class PortListener {
  Nothing,  // nobody listens on the port
  Process,  // a socket of the process, as the judgement above counts it
  // Another process's: the process's descriptors were read and the socket
  // is not among them, or the socket is of another account than the one
  // the process runs as.
  Another,
  Unknown,  // someone listens, and the process cannot be seen (gone, or hidden)
};

// Whether the listener a connection to 127.0.0.1:PORT reaches is a socket
// of `pid` (a process this program just spawned, or the root engine it
// launched), counted as for a recorded engine.
PortListener listener_of_process(std::uint16_t port, std::int64_t pid);

// How many judgements (judge_loopback_listener and listener_of_process)
// this process has made so far. A connection opened before a judgement may
// lead to whoever listened on the port then (a program of another account
// that took the port while the engine restarted, and kept the connection
// open): a client that sends after a judgement connects anew
// (clash_api_client.h).
std::uint64_t listener_judgements_made();

}  // namespace quelt::engine
