/*
 * A forward HTTP proxy on a loopback socket. One acceptor thread polls the listener and starts a
 * worker thread for each connection. The worker reads the request head and records its request
 * line. It then either tunnels CONNECT or rewrites an absolute-form request to origin form, and
 * relays bytes both ways. Upstream connections go only to addresses that is_loopback accepts. A
 * shared stopping_ flag, polled in 50 ms slices, lets stop() join every thread.
 */
#include "support/http_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "support/socket_io.h"

namespace quelt::testing {
namespace {

using namespace std::chrono_literals;

// The poll slice bounds how long a waiting thread can miss stopping_ being set: about 50 ms.
constexpr int kPollSliceMs = 50;
constexpr auto kHeadTimeout = 5s;
// A head still without its blank line past 64 KiB ends the connection with no reply.
constexpr std::size_t kMaxHead = 64 * 1024;

// Owns one descriptor: a move leaves the source at -1, and reset or destruction closes it only
// once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool is_loopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // 0.0.0.0 as a destination reaches this host too: tests use it for a
    // local server whose address must not look like a loopback one.
    const std::uint32_t host = ntohl(v4->sin_addr.s_addr);
    return (host >> 24) == 127 || host == INADDR_ANY;
  }
  if (address->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  return false;
}

// Connects to host:port when it resolves to a loopback address.
Fd connect_loopback(std::string host, const std::string& port) {
  // getaddrinfo does not accept the brackets of "[::1]", so they are stripped first.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_NUMERICSERV the port must be digits; a service name fails resolution and gives an
  // empty Fd.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return Fd();
  Fd result;
  for (addrinfo* item = found; item != nullptr; item = item->ai_next) {
    // Resolved addresses that are not loopback are skipped, so a name that resolves only elsewhere
    // gets no connection at all.
    if (!is_loopback(item->ai_addr)) continue;
    Fd fd(::socket(item->ai_family, item->ai_socktype | SOCK_CLOEXEC, item->ai_protocol));
    if (fd && ::connect(fd.get(), item->ai_addr, item->ai_addrlen) == 0) {
      result = std::move(fd);
      break;
    }
  }
  ::freeaddrinfo(found);
  // Empty when nothing resolved or no loopback address accepted the connection; the caller then
  // answers 502.
  return result;
}

// Splits "host:port" (host may be a bracketed IPv6 literal).
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority,
                                                                   std::string_view default_port) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (authority.front() == '[' && authority.back() == ']')) {
    if (authority.empty()) return std::nullopt;
    return std::make_pair(std::string(authority), std::string(default_port));
  }
  return std::make_pair(std::string(authority.substr(0, colon)),
                        std::string(authority.substr(colon + 1)));
}

}  // namespace

class HttpProxy::Impl {
 public:
  // Port 0 lets the kernel choose, and getsockname reads the choice back. Any failing step throws,
  // and the acceptor thread starts only after port_ is set, so a constructed proxy is always
  // listening.
  Impl() {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (!listener_ ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("test HTTP proxy: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() { stop(); }

  void stop() {
    // The exchange lets only the first call go on; later calls, including the one from the
    // destructor, return at once.
    if (stopping_.exchange(true)) return;
    // The acceptor is joined before workers_ is taken, so no worker can be added after the list
    // has been moved out.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers = std::move(workers_);
    }
    for (auto& worker : workers) worker.join();
    // The listener closes last, once no thread polls it any more.
    listener_.reset();
  }

  std::uint16_t port() const { return port_; }

  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Waits until `fd` is readable; false when the proxy stops or `limit` ends.
  bool wait_readable(int fd, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping_.load()) {
      pollfd pfd{fd, POLLIN, 0};
      int ready = ::poll(&pfd, 1, kPollSliceMs);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  void accept_loop() {
    // A 24-hour limit keeps the loop running until stop(); a failed accept is skipped.
    while (wait_readable(listener_.get(), std::chrono::hours(24))) {
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      std::lock_guard lock(mu_);
      // Workers stay in workers_ until stop() joins them. Each worker's Fd closes the client when
      // that worker's callable is destroyed.
      workers_.emplace_back(
          [this, fd = std::make_shared<Fd>(std::move(client))] { serve(fd->get()); });
    }
  }

  void serve(int client) {
    // Read the request head; anything after it is passed on unchanged.
    std::string data;
    std::size_t head_end;
    // Bytes read past the blank line stay in data and become rest.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxHead || !wait_readable(client, kHeadTimeout)) return;
      char buffer[4096];
      ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      data.append(buffer, static_cast<std::size_t>(got));
    }
    std::string_view head(data.data(), head_end + 2);  // keeps the last header's CRLF
    std::string rest = data.substr(head_end + 4);
    auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    std::string_view header_lines = head.substr(line_end + 2);
    {
      std::lock_guard lock(mu_);
      // The line is recorded before it is parsed, so even a malformed request shows up in
      // request_lines().
      lines_.emplace_back(request_line);
    }

    auto first_space = request_line.find(' ');
    auto last_space = request_line.rfind(' ');
    // The line needs two distinct spaces, around method, target and version; otherwise the
    // connection closes with no reply.
    if (first_space == std::string_view::npos || last_space <= first_space) return;
    std::string_view method = request_line.substr(0, first_space);
    std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
    std::string_view version = request_line.substr(last_space + 1);

    if (method == "CONNECT") {
      auto authority = split_authority(target, "443");
      Fd upstream = authority ? connect_loopback(authority->first, authority->second) : Fd();
      if (!upstream) {
        send_all_bytes(
            client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (!send_all_bytes(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
      // Bytes the client sent after the CONNECT head are already in rest, so they go upstream
      // before relaying starts.
      if (!rest.empty() && !send_all_bytes(upstream.get(), rest)) return;
      relay(client, upstream.get());
      return;
    }

    constexpr std::string_view kHttp = "http://";
    if (!target.starts_with(kHttp)) {
      send_all_bytes(client,
                     "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string_view after_scheme = target.substr(kHttp.size());
    auto slash = after_scheme.find('/');
    std::string_view authority_text = after_scheme.substr(0, slash);
    std::string path =
        slash == std::string_view::npos ? "/" : std::string(after_scheme.substr(slash));
    auto authority = split_authority(authority_text, "80");
    Fd upstream = authority ? connect_loopback(authority->first, authority->second) : Fd();
    if (!upstream) {
      send_all_bytes(client,
                     "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }

    // Origin-form request line; hop-by-hop connection headers are replaced
    // by "Connection: close" so one connection carries one request.
    std::string forwarded = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
    while (!header_lines.empty()) {
      auto end = header_lines.find("\r\n");
      std::string_view line = header_lines.substr(0, end);
      header_lines =
          end == std::string_view::npos ? std::string_view() : header_lines.substr(end + 2);
      // Header names compare case-insensitively. A line without a colon is taken whole as its
      // name, and so it is kept.
      std::string name(line.substr(0, line.find(':')));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "proxy-connection" || name == "connection" || name == "keep-alive") continue;
      forwarded.append(line);
      forwarded += "\r\n";
    }
    forwarded += "Connection: close\r\n\r\n";
    // Body bytes that were read together with the head follow the rewritten head unchanged.
    forwarded += rest;
    if (!send_all_bytes(upstream.get(), forwarded)) return;
    relay(client, upstream.get());
  }

  // Copies bytes both ways until either side closes or the proxy stops.
  void relay(int a, int b) {
    char buffer[16384];
    while (!stopping_.load()) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      int ready = ::poll(fds, 2, kPollSliceMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR count as well, so the recv that follows sees the close or the error
        // and ends the relay.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        // EOF or an error on either side ends both directions at once. The caller's Fds then close
        // both sockets when serve returns.
        if (got <= 0) return;
        if (!send_all_bytes(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got))))
          return;
      }
    }
  }

  std::atomic<bool> stopping_{false};
  Fd listener_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::vector<std::string> lines_;    // guarded by mu_
};

// Impl's constructor throws when the proxy cannot listen, so a constructed HttpProxy always has a
// port.
HttpProxy::HttpProxy() : impl_(std::make_unique<Impl>()) {}
HttpProxy::~HttpProxy() = default;

std::uint16_t HttpProxy::port() const { return impl_->port(); }

std::string HttpProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port()); }

std::vector<std::string> HttpProxy::request_lines() const { return impl_->request_lines(); }

void HttpProxy::stop() { impl_->stop(); }

}  // namespace quelt::testing
