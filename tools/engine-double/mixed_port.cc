/*
 * Serves a local proxy port that speaks both HTTP and SOCKS5 and forwards straight to the
 * requested host. start() binds the listener and runs accept_loop on its own thread. Each accepted
 * client gets a heap-held Connection with its own thread running serve(), which picks the protocol
 * from the first byte, dials the target through dial() and relays bytes. mu_ guards the connection
 * list, each Connection's sockets and finished flag, stopping_, the listener and port_;
 * lifecycle_mu_ keeps start() and stop() from overlapping. stop() shuts everything down and joins
 * every thread before it returns.
 */
#include "mixed_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>

#include "engine_log.h"

namespace engine_double {

// The sockets are closed only while MixedPort::mu_ is held, so that
// close_connections() never shuts down a descriptor number already reused.
struct MixedPort::Connection {
  Socket client;          // guarded by MixedPort::mu_ (its descriptor is read freely)
  Socket upstream;        // guarded by MixedPort::mu_; empty before the dial
  std::string peer;       // "127.0.0.1:54321", for log lines
  bool finished = false;  // guarded by MixedPort::mu_; the thread is about to end
  // Joined by reap_finished() once finished is set, or by stop().
  std::thread thread;
};

namespace {

// One deadline for the whole handshake, taken at its start, not a timeout per read.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Limit for connecting to the target in dial().
constexpr auto kDialTimeout = std::chrono::seconds(10);
// The head size is checked before each read, so the buffered head can exceed this by up to one
// 4096-byte read before the 431 is sent.
constexpr std::size_t kMaxHead = 64 * 1024;

// The client's address as "host:port" for log lines, or "?" when getpeername fails. Any family
// other than IPv4 is read as IPv6.
std::string peer_of(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return join_host_port(text, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
  return join_host_port(text, ntohs(in6->sin6_port));
}

// The cast to unsigned char keeps bytes above 127 valid for tolower; used for case-insensitive
// checks of the scheme and header names.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Authority {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port", "[v6]:port", or "host" when a default port is given.
std::optional<Authority> parse_authority(std::string_view text,
                                         std::optional<std::uint16_t> default_port) {
  // "[::1]:443" gives host "::1" and port 443, and "example.com:8080" splits at the last colon.
  // "example.com" and "example.com:" take the default port, and fail when there is none. An empty
  // host, or a port of 0, above 65535 or not all digits, gives nothing.
  Authority out;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    const std::size_t colon = text.rfind(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  if (port_text.empty()) {
    if (!default_port) return std::nullopt;
    out.port = *default_port;
    return out;
  }
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

// Each such answer has an empty body and Connection: close; the caller then returns, which ends
// the connection.
void answer_http(int fd, std::string_view status_line) {
  send_all(fd, std::string(status_line) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// SOCKS5 reply with an all-zero IPv4 bound address.
void answer_socks(int fd, std::uint8_t code) {
  // Version 5, the reply code, a reserved byte and address type 1, followed by four address bytes
  // and two port bytes, all zero.
  const std::array<char, 10> reply = {5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0};
  send_all(fd, std::string_view(reply.data(), reply.size()));
}

}  // namespace

MixedPort::MixedPort(EngineLog& log) : log_(log) {}

MixedPort::~MixedPort() { stop(); }

// The listener, the bound port (the kernel's choice when port is 0) and a cleared stopping_ are
// published under mu_ before the acceptor starts, so a stopped port can be started again.
std::expected<std::uint16_t, std::string> MixedPort::start(std::uint16_t port,
                                                         const std::string& host) {
  std::lock_guard life(lifecycle_mu_);
  auto listener = listen_tcp(host, port);
  if (!listener) return std::unexpected(listener.error());
  const std::uint16_t bound = local_port(listener->fd());
  {
    std::lock_guard lock(mu_);
    listener_ = std::move(*listener);
    port_ = bound;
    stopping_ = false;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
  return bound;
}

void MixedPort::stop() {
  std::lock_guard life(lifecycle_mu_);
  // Nothing is done when the port was never started or is already stopped, because join() leaves
  // the acceptor unjoinable.
  if (!acceptor_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes the blocked accept() and every connection's poll().
    ::shutdown(listener_.fd(), SHUT_RDWR);
  }
  // stopping_ is already set under mu_, so the acceptor adds nothing after this.
  // close_connections() wakes every relay that is still running.
  close_connections();
  acceptor_.join();
  // The list is moved out under mu_ and the threads are joined without it. Each connection thread
  // takes mu_ as its last step and would block on a held lock.
  std::list<std::unique_ptr<Connection>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(connections_);
  }
  for (auto& connection : left) connection->thread.join();
  std::lock_guard lock(mu_);
  listener_ = Socket();
  port_ = 0;
}

// shutdown, not close, is used: each Connection still owns its descriptor, and its thread, seeing
// reads fail, tears it down. Finished connections have empty sockets and are skipped.
void MixedPort::close_connections() {
  std::lock_guard lock(mu_);
  for (auto& connection : connections_) {
    if (connection->client.valid()) ::shutdown(connection->client.fd(), SHUT_RDWR);
    if (connection->upstream.valid()) ::shutdown(connection->upstream.fd(), SHUT_RDWR);
  }
}

std::uint16_t MixedPort::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

// Called with mu_ held. A finished thread set the flag under mu_ and only has to release it, so
// join returns at once.
void MixedPort::reap_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void MixedPort::accept_loop() {
  const int listen_fd = listener_.fd();  // constant while the acceptor runs
  for (;;) {
    // On any path that does not move it into a Connection, Socket closes the client descriptor.
    Socket client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      // A reset before accept, out of descriptors, or stop(): do not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (!client.valid()) continue;
    reap_finished();
    // At most kMaxConnections live connections; reaping first frees the slots of finished threads.
    if (connections_.size() >= kMaxConnections) continue;  // closed on scope exit
    auto connection = std::make_unique<Connection>();
    connection->peer = peer_of(client.fd());
    connection->client = std::move(client);
    Connection& ref = *connection;
    // The thread keeps a reference to the heap-held Connection, whose address stays put as the
    // list changes. It clears the sockets and sets finished under mu_, which it cannot take until
    // this loop has pushed the entry and released the lock.
    connection->thread = std::thread([this, &ref] {
      serve(ref);
      std::lock_guard done(mu_);
      ref.client = Socket();
      ref.upstream = Socket();
      ref.finished = true;
    });
    connections_.push_back(std::move(connection));
  }
}

void MixedPort::serve(Connection& connection) {
  const int fd = connection.client.fd();
  char first = 0;
  // The first byte picks the protocol: 5 is the SOCKS version, and anything else is the start of
  // an HTTP request head and is handed on.
  if (!read_exact(fd, &first, 1, Clock::now() + kHandshakeTimeout)) return;
  if (first == 5) {
    serve_socks5(connection);
  } else {
    serve_http(connection, std::string(1, first));
  }
}

std::expected<int, ConnectError> MixedPort::dial(Connection& connection, const std::string& host,
                                                 std::uint16_t port) {
  const std::string target = join_host_port(host, port);
  auto upstream = connect_tcp(host, port, Clock::now() + kDialTimeout);
  if (!upstream) {
    log_.warning("[TCP] dial DIRECT (match Match/) " + connection.peer + " --> " + target +
                 " error: " + upstream.error().text);
    return std::unexpected(std::move(upstream.error()));
  }
  log_.info("[TCP] " + connection.peer + " --> " + target + " match Match using DIRECT");
  // stopping_ is checked under mu_ because, once stop() has run close_connections(), a stored
  // upstream would never be shut down. In that case the new socket is dropped on return and the
  // dial fails.
  std::lock_guard lock(mu_);
  if (stopping_) {
    return std::unexpected(ConnectError{.kind = ConnectError::Kind::Failed, .text = "stopping"});
  }
  // Stored under mu_ so that close_connections() can shut it down. The caller gets only the
  // descriptor, which the Connection keeps owning.
  connection.upstream = std::move(*upstream);
  return connection.upstream.fd();
}

void MixedPort::serve_http(Connection& connection, std::string head) {
  const int fd = connection.client.fd();
  const auto deadline = Clock::now() + kHandshakeTimeout;
  std::size_t end = std::string::npos;
  // Reads up to the blank line that ends the head. A read of zero bytes (end of stream, timeout or
  // error) drops the client without an answer.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > kMaxHead)
      return answer_http(fd, "HTTP/1.1 431 Request Header Fields Too Large");
    char buffer[4096];
    const std::size_t n = read_some(fd, buffer, sizeof(buffer), deadline);
    if (n == 0) return;
    head.append(buffer, n);
  }
  const std::string rest = head.substr(end + 4);  // body bytes that came with the head
  head.resize(end + 2);                           // keep the last header's CRLF

  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = std::string_view(head).substr(0, line_end);
  // The request line is split at its first and last space, so "CONNECT example.com:443 HTTP/1.1"
  // gives method, target and version. A line with one space or none gets a 400.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1)
    return answer_http(fd, "HTTP/1.1 400 Bad Request");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);

  if (method == "CONNECT") {
    // CONNECT has no default port, so a target without one gets a 400.
    const auto authority = parse_authority(target, std::nullopt);
    if (!authority) return answer_http(fd, "HTTP/1.1 400 Bad Request");
    auto upstream = dial(connection, authority->host, authority->port);
    if (!upstream) return answer_http(fd, "HTTP/1.1 502 Bad Gateway");
    if (!send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    // Bytes the client sent right after the head are already in rest; they go to the target before
    // the relay starts.
    if (!rest.empty() && !send_all(*upstream, rest)) return;
    return relay(fd, *upstream);
  }

  // Plain proxying: only absolute URIs of http; the request goes on in origin
  // form with "Connection: close", so one client connection carries one
  // exchange and ends with the origin's answer.
  if (lower(target.substr(0, 7)) != "http://") return answer_http(fd, "HTTP/1.1 400 Bad Request");
  const std::string_view after_scheme = target.substr(7);
  const std::size_t path_at = after_scheme.find_first_of("/?");
  const auto authority = parse_authority(after_scheme.substr(0, path_at), 80);
  if (!authority) return answer_http(fd, "HTTP/1.1 400 Bad Request");
  std::string path =
      path_at == std::string_view::npos ? "/" : std::string(after_scheme.substr(path_at));
  if (path.front() == '?') path.insert(0, "/");

  std::string forward = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
  std::string_view headers = std::string_view(head).substr(line_end + 2);
  // Each header line ends in CRLF because head kept the last one. Proxy and hop-by-hop headers are
  // dropped by lower-cased name, and all others pass unchanged.
  while (!headers.empty()) {
    const std::size_t eol = headers.find("\r\n");
    const std::string_view header = headers.substr(0, eol);
    headers.remove_prefix(eol + 2);
    const std::string name = lower(header.substr(0, header.find(':')));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
        name == "keep-alive") {
      continue;
    }
    forward.append(header).append("\r\n");
  }
  forward += "Connection: close\r\n\r\n";

  auto upstream = dial(connection, authority->host, authority->port);
  if (!upstream) return answer_http(fd, "HTTP/1.1 502 Bad Gateway");
  // The rewritten head and any early body bytes go out together; then the origin's answer is
  // relayed.
  if (!send_all(*upstream, forward + rest)) return;
  relay(fd, *upstream);
}

void MixedPort::serve_socks5(Connection& connection) {
  const int fd = connection.client.fd();
  const auto deadline = Clock::now() + kHandshakeTimeout;
  unsigned char count = 0;
  // The greeting is a count and that many method bytes. Only method 0, no authentication, is
  // accepted, and a count of 0 gets the refusal.
  if (!read_exact(fd, reinterpret_cast<char*>(&count), 1, deadline)) return;
  std::string methods(count, '\0');
  if (!read_exact(fd, methods.data(), count, deadline)) return;
  if (methods.find('\0') == std::string::npos) {
    send_all(fd, std::string_view("\x05\xff", 2));  // no acceptable method
    return;
  }
  if (!send_all(fd, std::string_view("\x05\x00", 2))) return;

  unsigned char request[4];
  // The request header holds version, command, a reserved byte and the address type.
  if (!read_exact(fd, reinterpret_cast<char*>(request), 4, deadline)) return;
  // A wrong version ends the connection without a reply.
  if (request[0] != 5) return;
  if (request[1] != 1) return answer_socks(fd, 7);  // only CONNECT

  std::string host;
  // Type 1 is four IPv4 bytes and type 4 is sixteen IPv6 bytes, both turned into text; type 3 is a
  // length byte followed by a host name.
  if (request[3] == 1 || request[3] == 4) {
    const bool v4 = request[3] == 1;
    unsigned char raw[16];
    if (!read_exact(fd, reinterpret_cast<char*>(raw), v4 ? 4 : 16, deadline)) return;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v4 ? AF_INET : AF_INET6, raw, text, sizeof(text));
    host = text;
  } else if (request[3] == 3) {
    unsigned char length = 0;
    if (!read_exact(fd, reinterpret_cast<char*>(&length), 1, deadline)) return;
    host.resize(length);
    if (!read_exact(fd, host.data(), length, deadline)) return;
  } else {
    return answer_socks(fd, 8);  // address type not supported
  }
  unsigned char port_bytes[2];
  if (!read_exact(fd, reinterpret_cast<char*>(port_bytes), 2, deadline)) return;
  // The port comes high byte first: 0x01 0xBB gives 443.
  const auto port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);

  auto upstream = dial(connection, host, port);
  if (!upstream) {
    // A dial timeout maps to reply 6, and any other dial failure to reply 5.
    return answer_socks(fd, upstream.error().kind == ConnectError::Kind::Timeout ? 6 : 5);
  }
  // Success is reported with the all-zero bound address before the relay begins.
  answer_socks(fd, 0);
  relay(fd, *upstream);
}

}  // namespace engine_double
