// quelt-cli on a machine without network, for the tests of what a build
// reaches: the program proper (the same run_program the real executable
// loads), with the C library's name lookup and socket addressing wrapped.
// A lookup of any name but a loopback one, and any connection or datagram
// to an address off the loopback, fails as it would offline, and is written
// as one line to the file NETWORK_WATCH_LOG names. libcurl's resolver,
// c-ares and our own sockets all come through these entries.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/cli_main.h"

namespace {

void record(const std::string& what) {
  const char* path = std::getenv("NETWORK_WATCH_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = what + "\n";
  static_cast<void>(::write(fd, line.data(), line.size()));
  ::close(fd);
}

bool loopback_v4(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

bool loopback_v6(const in6_addr& address) {
  if (IN6_IS_ADDR_LOOPBACK(&address)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&address)) return false;
  in_addr v4;
  std::memcpy(&v4, &address.s6_addr[12], sizeof v4);
  return loopback_v4(v4);
}

bool loopback_name(const char* node) {
  if (node == nullptr || std::strcmp(node, "localhost") == 0) return true;
  in_addr v4;
  if (::inet_pton(AF_INET, node, &v4) == 1) return loopback_v4(v4);
  in6_addr v6;
  return ::inet_pton(AF_INET6, node, &v6) == 1 && loopback_v6(v6);
}

// Empty for a loopback or non-IP address; else the address as text.
std::string off_loopback(const sockaddr* address) {
  if (address == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (loopback_v4(v4->sin_addr)) return {};
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return text;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (loopback_v6(v6->sin6_addr)) return {};
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return text;
  }
  return {};
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (!loopback_name(node)) {
    record(std::string("lookup ") + node);
    return EAI_AGAIN;
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  return next<Real>("getaddrinfo")(node, service, hints, result);
}

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  if (const std::string off = off_loopback(address); !off.empty()) {
    record("connect " + off);
    errno = ENETUNREACH;
    return -1;
  }
  using Real = int (*)(int, const sockaddr*, socklen_t);
  return next<Real>("connect")(fd, address, length);
}

extern "C" ssize_t sendto(int fd, const void* data, size_t size, int flags,
                          const sockaddr* address, socklen_t length) {
  if (const std::string off = off_loopback(address); !off.empty()) {
    record("sendto " + off);
    errno = ENETUNREACH;
    return -1;
  }
  using Real = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
  return next<Real>("sendto")(fd, data, size, flags, address, length);
}

// What main.cc does before it hands over to the program library.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_DFL);
  ::setenv("QUELT_DETACH", "1", 1);
  return quelt::cli::run_program(argc, argv);
}
