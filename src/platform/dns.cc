#include "platform/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fs.h"

namespace quelt::dns {
namespace {

constexpr int kDnsClassInternet = 1;  // C_IN
constexpr int kDnsTypeTxt = 16;       // T_TXT

Error ares_error(int status) {
  Error::Kind kind = Error::Kind::Other;
  switch (status) {
    case ARES_ENOTFOUND:
      kind = Error::Kind::NotFound;
      break;
    case ARES_ENODATA:
      kind = Error::Kind::NoData;
      break;
    case ARES_ETIMEOUT:
      kind = Error::Kind::Timeout;
      break;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
    case ARES_EFORMERR:
    case ARES_ECONNREFUSED:
      kind = Error::Kind::Refused;
      break;
    case ARES_EBADNAME:
      kind = Error::Kind::BadName;
      break;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      kind = Error::Kind::Cancelled;
      break;
    default:
      break;
  }
  return Error{.kind = kind, .message = ares_strerror(status)};
}

std::optional<Error> init_ares_library() {
  // ares_library_init is not thread-safe and is needed once per process.
  static const int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status == ARES_SUCCESS) return std::nullopt;
  return ares_error(status);
}

struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using AresChannel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

struct TxtDataDeleter {
  void operator()(ares_txt_ext* data) const { ares_free_data(data); }
};

// Every setting the resolver would otherwise take from the machine is given
// here, so that c-ares skips /etc/resolv.conf altogether; the servers follow
// through ares_set_servers_ports, which alone takes IPv6 and ports.
std::expected<AresChannel, Error> make_channel(const ResolverConfig& config) {
  ares_options options{};
  options.flags = ARES_FLAG_NOSEARCH;
  options.timeout = static_cast<int>(config.timeout.count());
  options.tries = config.attempts < 1 ? 1 : config.attempts;
  options.ndots = 1;
  options.servers = nullptr;
  options.nservers = 0;
  options.domains = nullptr;
  options.ndomains = 0;
  char lookups[] = "b";
  options.lookups = lookups;
  options.sortlist = nullptr;
  options.nsort = 0;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS |
                   ARES_OPT_SERVERS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_SORTLIST;
  ares_channel raw = nullptr;
  if (int status = ares_init_options(&raw, &options, mask); status != ARES_SUCCESS) {
    return std::unexpected(ares_error(status));
  }
  AresChannel channel(raw);

  std::vector<ares_addr_port_node> nodes(config.servers.size());
  for (std::size_t i = 0; i < config.servers.size(); ++i) {
    const NameServer& server = config.servers[i];
    ares_addr_port_node& node = nodes[i];
    node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    node.udp_port = server.port;
    node.tcp_port = server.port;
    if (::inet_pton(AF_INET, server.address.c_str(), &node.addr.addr4) == 1) {
      node.family = AF_INET;
    } else if (::inet_pton(AF_INET6, server.address.c_str(), &node.addr.addr6) == 1) {
      node.family = AF_INET6;
    } else {
      return std::unexpected(Error{.kind = Error::Kind::BadConfig,
                                   .message = "name server is no address: " + server.address});
    }
  }
  if (nodes.empty()) {
    return std::unexpected(Error{.kind = Error::Kind::BadConfig, .message = "no name server"});
  }
  if (int status = ares_set_servers_ports(channel.get(), nodes.data()); status != ARES_SUCCESS) {
    return std::unexpected(ares_error(status));
  }
  return channel;
}

// Filled by the query's callback, which c-ares calls exactly once.
struct QueryOutcome {
  bool done = false;
  std::expected<std::vector<TxtRecord>, Error> result = std::unexpected(Error{});
};

std::expected<std::vector<TxtRecord>, Error> txt_records_of(const unsigned char* answer,
                                                            int length) {
  ares_txt_ext* raw = nullptr;
  if (int status = ares_parse_txt_reply_ext(answer, length, &raw); status != ARES_SUCCESS) {
    return std::unexpected(ares_error(status));
  }
  std::unique_ptr<ares_txt_ext, TxtDataDeleter> owned(raw);
  std::vector<TxtRecord> records;
  for (const ares_txt_ext* piece = raw; piece != nullptr; piece = piece->next) {
    if (piece->record_start || records.empty()) records.emplace_back();
    records.back().strings.emplace_back(reinterpret_cast<const char*>(piece->txt), piece->length);
  }
  // An answer that holds only other records (a CNAME chain ending nowhere).
  if (records.empty()) return std::unexpected(ares_error(ARES_ENODATA));
  return records;
}

void on_query_done(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  auto& outcome = *static_cast<QueryOutcome*>(arg);
  outcome.done = true;
  if (status != ARES_SUCCESS) {
    outcome.result = std::unexpected(ares_error(status));
    return;
  }
  outcome.result = txt_records_of(answer, length);
}

// Drives the channel until the query's callback ran. The eventfd becomes
// readable when the caller asks to stop; the query is then cancelled, which
// runs the callback with ARES_ECANCELLED.
void run_until_done(ares_channel channel, const QueryOutcome& outcome, int wake_fd) {
  while (!outcome.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds{{.fd = wake_fd, .events = POLLIN, .revents = 0}};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({.fd = sockets[i], .events = events, .revents = 0});
    }
    timeval wait{};
    const timeval* next = ares_timeout(channel, nullptr, &wait);
    const int wait_ms =
        next == nullptr ? -1 : static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
    if (fds.size() == 1 && next == nullptr) {
      // Nothing pending and no timer: the callback must have run; never wait forever.
      ares_cancel(channel);
      return;
    }
    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      ares_cancel(channel);
      return;
    }
    if (fds[0].revents != 0) {
      ares_cancel(channel);
      return;
    }
    bool handled = false;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
      handled = true;
    }
    // Lets c-ares run its timers (retries, the next server) when no socket woke us.
    if (!handled) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}

}  // namespace

ResolverConfig public_resolvers() {
  return ResolverConfig{
      .servers = {{"1.1.1.1"}, {"1.0.0.1"}, {"2606:4700:4700::1111"}, {"2606:4700:4700::1001"}},
      .timeout = std::chrono::seconds(3),
      .attempts = 2};
}

std::expected<std::vector<TxtRecord>, Error> lookup_txt(std::string_view name,
                                                        const ResolverConfig& config,
                                                        std::stop_token cancel) {
  if (auto failed = init_ares_library()) return std::unexpected(std::move(*failed));
  // Declared before the channel: destroying a channel runs the callbacks of
  // queries still pending, and they write here.
  QueryOutcome outcome;
  auto channel = make_channel(config);
  if (!channel) return std::unexpected(std::move(channel.error()));

  fs::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(Error{.kind = Error::Kind::Other, .message = "eventfd failed"});
  std::stop_callback wake_on_stop(cancel, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  const std::string query_name(name);
  ares_query(channel->get(), query_name.c_str(), kDnsClassInternet, kDnsTypeTxt, &on_query_done,
             &outcome);
  run_until_done(channel->get(), outcome, wake.get());
  if (!outcome.done) return std::unexpected(ares_error(ARES_ECANCELLED));
  return std::move(outcome.result);
}

}  // namespace quelt::dns
