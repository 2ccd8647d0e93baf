/*
 * Serves scripted DNS answers over UDP and TCP from one background thread, on a loopback port that
 * both transports share. Each incoming message is parsed for its single question, logged, looked
 * up under a case-folded key in the script map, and encoded into a reply that copies the question
 * section back. A UDP reply that is too large, or whose script asks for truncation, is rebuilt
 * empty with TC set. The constructor binds both sockets and then starts the thread; stop() writes
 * to an eventfd so the poll loop returns, then joins it. answer() and queries() share the script
 * map and query log with the thread under one mutex.
 */
#include "support/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "support/socket_io.h"

namespace quelt::testing {
namespace {

// The UDP size limit, compared by reply_to against the whole encoded reply, header included.
constexpr std::size_t kDnsUdpLimit = 512;
// Resource record type numbers, written into the TYPE field of each answer record.
constexpr std::uint16_t kDnsTypeTxt = 16;
constexpr std::uint16_t kDnsTypeCname = 5;

// Turns a name into its script key by dropping one trailing dot and lowering ASCII letters, so
// "Example.COM." and "example.com" find the same script; other bytes are kept as they are.
std::string dns_key_of(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends the value high byte first, in network order: 0x0102 becomes byte 1, then byte 2.
void put_dns_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

// Reads a big-endian 16-bit value at `at`; the caller must make sure two bytes are there.
std::uint16_t get_dns_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// Encodes a dotted name as length-prefixed labels followed by a zero byte: "a.bc" becomes 1 'a' 2
// 'b' 'c' 0. A trailing dot adds nothing, and an empty name yields the zero byte alone.
std::string dns_wire_name(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

// Holds what a reply needs from one query: the id and flags to echo, the dotted name for lookup,
// and the question bytes to copy back.
struct DnsQuestion {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name{};
  std::string wire{};  // the question section as received
  std::uint16_t type = 0;
};

// Accepts only a full 12-byte header with a question count of exactly 1. Labels are read from
// offset 12 up to a zero byte, and any length byte above 63 is rejected, which rules out
// compression pointers.
std::optional<DnsQuestion> parse_dns_question(std::string_view message) {
  if (message.size() < 12 || get_dns_u16(message, 4) != 1) return std::nullopt;
  DnsQuestion question{.id = get_dns_u16(message, 0), .flags = get_dns_u16(message, 2)};
  std::size_t at = 12;
  while (at < message.size() && message[at] != '\0') {
    const auto length = static_cast<unsigned char>(message[at]);
    if (length > 63 || at + 1 + length > message.size()) return std::nullopt;
    if (!question.name.empty()) question.name.push_back('.');
    question.name.append(message.substr(at + 1, length));
    at += 1 + length;
  }
  // `at` is on the terminating zero, so the type sits at at+1..at+2 and the class at at+3..at+4. A
  // name that runs to the end of the message with no zero byte fails here too.
  if (at + 5 > message.size()) return std::nullopt;
  question.type = get_dns_u16(message, at + 1);
  // For the name "a.b", the encoded name 1 'a' 1 'b' 0 ends at offset 16, so `wire` takes 16+5-12
  // = 9 bytes: the name plus its type and class.
  question.wire = std::string(message.substr(12, at + 5 - 12));
  return question;
}

// Builds one answer record: the owner name, or the question's name when the record has no owner,
// then type, class, TTL, RDLENGTH and RDATA. TXT data is each string preceded by its length byte;
// CNAME data is the target as a wire name.
std::string dns_record_bytes(const DnsRecord& record, std::string_view question_name) {
  std::string rdata;
  if (record.type == DnsRecord::Type::Txt) {
    for (const std::string& piece : record.strings) {
      rdata.push_back(static_cast<char>(piece.size()));
      rdata.append(piece);
    }
  } else {
    rdata = dns_wire_name(record.target);
  }
  std::string out = dns_wire_name(record.owner.empty() ? question_name : record.owner);
  put_dns_u16(out, record.type == DnsRecord::Type::Txt ? kDnsTypeTxt : kDnsTypeCname);
  put_dns_u16(out, 1);          // class IN
  out.append("\0\0\0\x3c", 4);  // TTL 60
  // RDLENGTH counts only the RDATA: TXT {"hi"} gives the bytes 2 'h' 'i' and an RDLENGTH of 3.
  put_dns_u16(out, static_cast<std::uint16_t>(rdata.size()));
  return out + rdata;
}

std::string dns_reply_bytes(const DnsQuestion& question, const DnsAnswer& answer, bool truncated) {
  // QR, the query's opcode and RD, RA, then TC and the answer code.
  std::uint16_t flags = 0x8000 | (question.flags & 0x7900) | 0x0080;
  if (truncated) flags |= 0x0200;
  // The answer code fills the low four bits of the flags, so NxDomain adds 3.
  flags |= static_cast<std::uint16_t>(answer.code);
  // QDCOUNT is always 1, and NSCOUNT and ARCOUNT are always 0. A truncated reply also reports
  // ANCOUNT 0 and carries only the echoed question.
  std::string out;
  put_dns_u16(out, question.id);
  put_dns_u16(out, flags);
  put_dns_u16(out, 1);
  put_dns_u16(out, truncated ? 0 : static_cast<std::uint16_t>(answer.records.size()));
  put_dns_u16(out, 0);
  put_dns_u16(out, 0);
  out += question.wire;
  if (!truncated) {
    for (const DnsRecord& record : answer.records) out += dns_record_bytes(record, question.name);
  }
  return out;
}

// The IPv4 loopback address in network byte order; port 0 lets the kernel choose the port.
sockaddr_in dns_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

DnsRecord DnsRecord::txt(std::vector<std::string> strings, std::string owner) {
  return DnsRecord{.type = Type::Txt, .owner = std::move(owner), .strings = std::move(strings)};
}

DnsRecord DnsRecord::cname(std::string target, std::string owner) {
  return DnsRecord{.type = Type::Cname, .owner = std::move(owner), .target = std::move(target)};
}

DnsAnswer DnsAnswer::of(std::vector<DnsRecord> records) {
  return DnsAnswer{.records = std::move(records)};
}

// Owns the sockets and the serving thread. scripts_ and queries_ are the only state that both the
// test thread and the server thread touch.
class DnsResponder::Impl {
 public:
  Impl() {
    // TCP takes an ephemeral port: the kernel finds one that no listener
    // and no closed connection holds, which a port picked for UDP seldom
    // is where the range is narrow and busy. UDP must then get the same
    // one, which only another UDP socket may hold: try a few ports.
    for (int attempt = 0; attempt < 20 && !udp_; ++attempt) bind_pair();
    // Construction fails after twenty unsuccessful pairs, before the eventfd or the thread exists.
    if (!udp_) throw std::runtime_error("dns responder: no port free for UDP and TCP");
    // Only a wake-up signal for serve()'s poll; it is nonblocking, so the write in stop() returns
    // at once instead of blocking.
    wake_ = fs::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Started last, once every descriptor it polls is open.
    thread_ = std::thread([this] { serve(); });
  }

  ~Impl() { stop(); }

  // call_once makes an explicit stop() followed by the destructor wake and join the thread just
  // once. A readable eventfd makes serve() return, and its open TCP connections close when its
  // local vector is destroyed.
  void stop() {
    std::call_once(stopped_, [this] {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      if (thread_.joinable()) thread_.join();
    });
  }

  std::uint16_t port() const { return port_; }

  // Keyed by the normalized name, so a script for "A.example." replaces one for "a.example".
  void answer(const std::string& name, DnsAnswer answer) {
    std::lock_guard lock(mu_);
    scripts_[dns_key_of(name)] = std::move(answer);
  }

  // Returns a copy, so the caller can inspect it while the thread keeps appending.
  std::vector<DnsQuery> queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  // One attempt: a listening TCP socket on an ephemeral port, then a UDP socket on the same
  // number. On any failure the local descriptors close on return and the members stay empty, so
  // the constructor's loop tries again.
  void bind_pair() {
    fs::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(tcp.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = dns_loopback(0);
    if (!tcp || ::bind(tcp.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(tcp.get(), 16) != 0) {
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);
    fs::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    address = dns_loopback(port);
    if (!udp || ::bind(udp.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return;
    }
    udp_ = std::move(udp);
    tcp_ = std::move(tcp);
    port_ = port;
  }

  // The reply to one query message; nothing for a message that is no query.
  std::optional<std::string> reply_to(std::string_view message, bool tcp) {
    // A message that does not parse is neither logged nor answered.
    auto question = parse_dns_question(message);
    if (!question) return std::nullopt;
    // A name with no script gets NXDOMAIN and no records.
    DnsAnswer answer{.code = DnsAnswer::Code::NxDomain};
    {
      std::lock_guard lock(mu_);
      // Every parsed query is logged, scripted or not, with its name as sent, letter case kept.
      queries_.push_back({.name = question->name, .type = question->type, .tcp = tcp});
      if (auto it = scripts_.find(dns_key_of(question->name)); it != scripts_.end()) {
        // The answer is copied while the lock is held, so encoding runs without the lock.
        answer = it->second;
      }
    }
    std::string reply = dns_reply_bytes(*question, answer, false);
    // The full reply is built first so its size can be measured. A TCP reply is never truncated.
    if (!tcp && (answer.truncate_udp || reply.size() > kDnsUdpLimit)) {
      reply = dns_reply_bytes(*question, answer, true);
    }
    return reply;
  }

  void serve_udp() {
    char buffer[1024];
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const ssize_t n = ::recvfrom(udp_.get(), buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&peer), &length);
    // A failed or empty read is dropped; the next poll tries again.
    if (n <= 0) return;
    if (auto reply = reply_to(std::string_view(buffer, static_cast<std::size_t>(n)), false)) {
      ::sendto(udp_.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer),
               length);
    }
  }

  // Reads what a TCP client sent and answers every complete query; false
  // once the connection is done.
  bool serve_tcp(int fd, std::string& pending) {
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    // Each message is framed by a two-byte big-endian length. If 00 1d has arrived with only 20 of
    // the 29 bytes, the loop breaks and the partial frame waits in `pending` for the next read.
    while (pending.size() >= 2) {
      const std::size_t length = get_dns_u16(pending, 0);
      if (pending.size() < 2 + length) break;
      auto reply = reply_to(std::string_view(pending).substr(2, length), true);
      // The frame is consumed before its reply is sent, so a connection that stays open goes on
      // with the next frame.
      pending.erase(0, 2 + length);
      // A frame that is not a query closes the connection.
      if (!reply) return false;
      std::string framed;
      put_dns_u16(framed, static_cast<std::uint16_t>(reply->size()));
      if (!send_all_bytes(fd, framed + *reply)) return false;
    }
    return true;
  }

  // Rebuilds the poll set on every pass: slot 0 is the eventfd, 1 is UDP, 2 is the listener, and
  // slot 3 + i is connection i, in vector order.
  void serve() {
    struct Connection {
      fs::UniqueFd fd;
      std::string pending;
    };
    std::vector<Connection> connections;
    for (;;) {
      std::vector<pollfd> fds{{.fd = wake_.get(), .events = POLLIN, .revents = 0},
                              {.fd = udp_.get(), .events = POLLIN, .revents = 0},
                              {.fd = tcp_.get(), .events = POLLIN, .revents = 0}};
      for (const Connection& c : connections) {
        fds.push_back({.fd = c.fd.get(), .events = POLLIN, .revents = 0});
      }
      // Waits with no timeout. A signal interruption retries, and any other error ends the thread.
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the eventfd ends serving, before other ready sockets are handled.
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) serve_udp();
      // Connections are serviced before a new one is accepted, so the indices still match the poll
      // set. A finished connection is left out of still_open and its descriptor closes with the
      // old vector.
      std::vector<Connection> still_open;
      for (std::size_t i = 0; i < connections.size(); ++i) {
        if (fds[3 + i].revents == 0 || serve_tcp(connections[i].fd.get(), connections[i].pending)) {
          still_open.push_back(std::move(connections[i]));
        }
      }
      connections = std::move(still_open);
      // A newly accepted connection is polled from the next pass on; a failed accept is ignored.
      if (fds[2].revents != 0) {
        fs::UniqueFd accepted(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted) connections.push_back({std::move(accepted), {}});
      }
    }
  }

  fs::UniqueFd udp_;
  fs::UniqueFd tcp_;
  fs::UniqueFd wake_;
  // The number that both udp_ and tcp_ are bound to; 0 until bind_pair succeeds.
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::once_flag stopped_;

  // mutable so that the const queries() can lock it.
  mutable std::mutex mu_;
  std::map<std::string, DnsAnswer> scripts_;  // guarded by mu_
  std::vector<DnsQuery> queries_;             // guarded by mu_
};

DnsResponder::DnsResponder() : impl_(std::make_unique<Impl>()) {}
DnsResponder::~DnsResponder() = default;

std::uint16_t DnsResponder::port() const { return impl_->port(); }

void DnsResponder::answer(const std::string& name, DnsAnswer answer) {
  impl_->answer(name, std::move(answer));
}

std::vector<DnsQuery> DnsResponder::queries() const { return impl_->queries(); }

void DnsResponder::stop() { impl_->stop(); }

}  // namespace quelt::testing
