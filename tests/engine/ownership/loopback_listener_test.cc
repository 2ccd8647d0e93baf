/*
 * Tests how lines in the layout of the kernel's TCP socket tables are parsed, and how
 * loopback_listener_owner finds a live loopback listener. The first test feeds hand-written lines,
 * valid and malformed, to parse_socket_table_row and compares each accepted row field by field.
 * The other two tests open real listeners, one IPv4 through HttpServer and one raw IPv6 socket.
 * They check that the owner found carries this process's uid and, for IPv6, the socket's own
 * inode, and that a port with no listener is reported as not found.
 */
#include "engine/ownership/loopback_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <string>

#include "support/dead_port.h"
#include "support/free_port.h"
#include "support/http_server.h"

namespace quelt::engine {
namespace {

TEST(SocketTableRow, ReadsPortAddressStateOwnerAndInode) {
  // As a little-endian kernel prints the address words.
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP();
  // Fields after the state: the queue, timer and retransmit columns, then uid 1000, timeout 0,
  // inode 4711, and trailing columns. rest6 differs only in uid 0.
  const std::string rest = " 00000000:00000000 00:00000000 00000000  1000        0 4711 1 0";
  const std::string rest6 = " 00000000:00000000 00:00000000 00000000     0        0 4711 1 0";
  struct Case {
    std::string line;
    bool ok;
    SocketTableRow row;
  } const cases[] = {
      {"   0: 0100007F:1F90 00000000:0000 0A" + rest, true, {8080, true, true, 1000, 4711}},
      {"  12: 00000000:0050 00000000:0000 0A" + rest, true, {80, true, true, 1000, 4711}},
      {"   3: 0100007F:1F90 0100007F:A2C4 01" + rest, true, {8080, true, false, 1000, 4711}},
      {"   4: 0200007F:1F90 00000000:0000 0A" + rest, true, {8080, false, true, 1000, 4711}},
      {"   5: 0501A8C0:1F90 00000000:0000 0a" + rest, true, {8080, false, true, 1000, 4711}},
      {"   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A" +
           rest6,
       true,
       {8080, true, true, 0, 4711}},
      {"   1: 00000000000000000000000000000000:FFFF 00000000000000000000000000000000:0000 0A" +
           rest6,
       true,
       {65535, true, true, 0, 4711}},
      {"   2: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A" +
           rest6,
       true,
       {8080, true, true, 0, 4711}},
      {"   3: 0000000000000000FFFF000000000000:1F90 00000000000000000000000000000000:0000 0A" +
           rest6,
       true,
       {8080, false, true, 0, 4711}},
      {"   4: 000080FE000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A" +
           rest6,
       true,
       {8080, false, true, 0, 4711}},
      {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
       "timeout inode",
       false,
       {}},
      {"", false, {}},
      {"   0 0100007F:1F90 00000000:0000 0A" + rest, false, {}},
      {"   x: 0100007F:1F90 00000000:0000 0A" + rest, false, {}},
      {"   0: 100007F:1F90 00000000:0000 0A" + rest, false, {}},
      {"   0: 0100007G:1F90 00000000:0000 0A" + rest, false, {}},
      {"   0: 0100007F-1F90 00000000:0000 0A" + rest, false, {}},
      {"   0: 0100007F:1F900 00000000:0000 0A" + rest, false, {}},
      {"   0: 0100007F:1F90 00000000:0000 0A0" + rest, false, {}},
      {"   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000", false, {}},
      {"   0: 0100007F:1F90 00000000:0000 0A 0:0 00:0 0 4294967296 0 1", false, {}},
      {"   0: 0100007F:1F90 00000000:0000 0A 0:0 00:0 0 -1 0 1", false, {}},
      {"   0: 0100007F:1F90 00000000:0000 0A 0:0 00:0 0 4294967295 0 18446744073709551615",
       true,
       {8080, true, true, 4294967295u, 18446744073709551615u}},
      {"   0: 0100007F:1F90 00000000:0000 0A 0:0 00:0 0 1000 0", false, {}},  // no inode
      {"   0: 0100007F:1F90 00000000:0000 0A 0:0 00:0 0 1000 0 18446744073709551616", false, {}},
  };
  // A line rejected for a 32-bit uid overflow, a missing inode, a bad hex width or an extra digit
  // must fail outright.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SocketTableRow row;
    ASSERT_EQ(parse_socket_table_row(c.line.data(), c.line.size(), &row), c.ok);
    // Only accepted lines have their fields compared.
    if (!c.ok) continue;
    EXPECT_EQ(row.local_port, c.row.local_port);
    EXPECT_EQ(row.local_is_loopback_or_any, c.row.local_is_loopback_or_any);
    EXPECT_EQ(row.listening, c.row.listening);
    EXPECT_EQ(row.uid, c.row.uid);
    EXPECT_EQ(row.inode, c.row.inode);
  }
}

// The closed port comes from DeadPort, so a lookup there must report nothing found.
TEST(LoopbackListenerOwner, NamesTheOwnerOfALiveListenerOnly) {
  const testing::DeadPort dead;
  const std::uint16_t closed_port = dead.port();
  testing::HttpServer listening;
  const ListenerOwner owner = loopback_listener_owner(listening.port());
  EXPECT_TRUE(owner.found);
  // The listener was opened by this process, so its socket's uid is this process's.
  EXPECT_EQ(owner.uid, ::getuid());
  EXPECT_FALSE(loopback_listener_owner(closed_port).found);
}

TEST(LoopbackListenerOwner, ReadsTheIpv6TableWithTheSocketsInode) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 here";
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  // The search reads the IPv4 table first: a port that bind to port 0 hands
  // out could hold another program's IPv4 listener as well.
  address.sin6_port = htons(testing::free_port());
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(::listen(fd, 1), 0);
  // getsockname reads back the port actually bound, which is the one the lookup searches for.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const ListenerOwner owner = loopback_listener_owner(ntohs(address.sin6_port));
  // fstat on a socket descriptor yields the inode the kernel's table prints for it. The lookup
  // must report that same inode.
  struct stat socket_status {};
  ASSERT_EQ(::fstat(fd, &socket_status), 0);
  ::close(fd);
  EXPECT_TRUE(owner.found);
  EXPECT_EQ(owner.uid, ::getuid());
  EXPECT_EQ(owner.inode, socket_status.st_ino);
}

}  // namespace
}  // namespace quelt::engine
