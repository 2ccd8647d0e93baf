#pragma once
// Which socket listens where a connection to 127.0.0.1:PORT arrives, read
// from the kernel's socket tables (/proc/net/tcp, then /proc/net/tcp6). A
// port that accepts connections says nothing about whose listener answers;
// the table row names its owner's uid and its socket's inode, which the
// descriptors of the process holding it link to ("socket:[INODE]").
//
// Plain C library code with one fixed buffer: `proxy-port` asks at every
// shell start (see cli/main.cc), and the tables run to thousands of rows on a
// busy machine, so they are read in chunks up to the first matching row.
// Thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quelt::engine {

// What the owner lookup needs from one row of either socket table.
struct SocketTableRow {
  std::uint16_t local_port = 0;
  // The local address is 127.0.0.1 or 0.0.0.0, or in the IPv6 table ::1,
  // :: or ::ffff:127.0.0.1.
  bool local_is_loopback_or_any = false;
  bool listening = false;  // state 0A
  std::uint32_t uid = 0;   // the socket's owner
  std::uint64_t inode = 0;
};

// Reads one line of either table (its line end left off): "N:", the local
// and remote "ADDRESS:PORT" in hexadecimal (8 or 32 address digits, as the
// kernel prints the address words in host order), the state, three fields
// passed over, the decimal uid, one field passed over, then the decimal
// inode. False for the heading line and for anything else not shaped like a
// row.
bool parse_socket_table_row(const char* line, std::size_t size, SocketTableRow* row);

struct ListenerOwner {
  bool found = false;  // no listening row for the port in either table
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// The first listening row for `port` whose local address is loopback or
// any; IPv4 table first, each table read at most once. A table that cannot
// be read counts as holding no such row.
ListenerOwner loopback_listener_owner(std::uint16_t port);

}  // namespace quelt::engine
