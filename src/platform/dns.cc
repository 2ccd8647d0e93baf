#include "platform/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace quelt::dns {
namespace {

constexpr int kDnsClassInternet = 1;  // C_IN
constexpr int kDnsTypeTxt = 16;       // T_TXT
// How many resolvers are asked at the same time.
constexpr std::size_t kParallelRequests = 2;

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

// One of the parallel requests: its own channel and what its query gave.
struct ParallelQuery {
  // Declared before the channel: destroying a channel runs the callbacks of
  // queries still pending, and they write here.
  QueryOutcome outcome;
  AresChannel channel;
};

// An answer from a resolver that settles the question: the records, or that
// the name or its TXT record does not exist. A time-out or a refusal from one
// resolver leaves the question to the other.
bool settles(const QueryOutcome& outcome) {
  if (!outcome.done) return false;
  if (outcome.result) return true;
  return outcome.result.error().kind == Error::Kind::NotFound ||
         outcome.result.error().kind == Error::Kind::NoData;
}

// The servers of request `index` of `count`: every count-th server from
// `index` on, so that the first `count` servers are asked at once and each
// request falls back to the ones after its own.
ResolverConfig share_of(const ResolverConfig& config, std::size_t index, std::size_t count) {
  ResolverConfig share = config;
  share.servers.clear();
  for (std::size_t i = index; i < config.servers.size(); i += count) {
    share.servers.push_back(config.servers[i]);
  }
  return share;
}

void cancel_pending(std::span<const std::unique_ptr<ParallelQuery>> queries) {
  for (const auto& query : queries) {
    if (!query->outcome.done) ares_cancel(query->channel.get());
  }
}

// Drives every channel until one query settled the question or all ended.
// The eventfd becomes readable when the caller asks to stop. Queries still
// pending at the end are cancelled, which runs their callbacks with
// ARES_ECANCELLED.
void run_until_settled(std::span<const std::unique_ptr<ParallelQuery>> queries, int wake_fd) {
  while (true) {
    const bool settled =
        std::ranges::any_of(queries, [](const auto& q) { return settles(q->outcome); });
    const bool all_done =
        std::ranges::all_of(queries, [](const auto& q) { return q->outcome.done; });
    if (settled || all_done) break;

    std::vector<pollfd> fds{{.fd = wake_fd, .events = POLLIN, .revents = 0}};
    std::vector<ares_channel> owner_of_fd{nullptr};
    int wait_ms = -1;
    for (const auto& query : queries) {
      if (query->outcome.done) continue;
      ares_channel channel = query->channel.get();
      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
      bool has_socket = false;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back({.fd = sockets[i], .events = events, .revents = 0});
        owner_of_fd.push_back(channel);
        has_socket = true;
      }
      timeval wait{};
      const timeval* next = ares_timeout(channel, nullptr, &wait);
      if (!has_socket && next == nullptr) {
        // Nothing pending and no timer: the callback must have run; never wait forever.
        ares_cancel(channel);
        continue;
      }
      if (next != nullptr) {
        const int ms = static_cast<int>(next->tv_sec * 1000 + (next->tv_usec + 999) / 1000);
        wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
      }
    }
    if (fds.size() == 1 && wait_ms < 0) break;  // every query ended just now

    const int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if ((ready < 0 && errno != EINTR) || fds[0].revents != 0) break;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(owner_of_fd[i], readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Lets c-ares run its timers (retries, the next server) on every channel.
    for (const auto& query : queries) {
      if (!query->outcome.done) {
        ares_process_fd(query->channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      }
    }
  }
  cancel_pending(queries);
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
  if (config.servers.empty()) {
    return std::unexpected(Error{.kind = Error::Kind::BadConfig, .message = "no name server"});
  }
  const std::size_t count = std::min(config.servers.size(), kParallelRequests);
  std::vector<std::unique_ptr<ParallelQuery>> queries;
  for (std::size_t i = 0; i < count; ++i) {
    auto channel = make_channel(share_of(config, i, count));
    if (!channel) return std::unexpected(std::move(channel.error()));
    queries.push_back(std::make_unique<ParallelQuery>());
    queries.back()->channel = std::move(*channel);
  }

  fs::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return std::unexpected(Error{.kind = Error::Kind::Other, .message = "eventfd failed"});
  std::stop_callback wake_on_stop(cancel, [fd = wake.get()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  const std::string query_name(name);
  for (const auto& query : queries) {
    ares_query(query->channel.get(), query_name.c_str(), kDnsClassInternet, kDnsTypeTxt,
               &on_query_done, &query->outcome);
  }
  run_until_settled(queries, wake.get());
  for (const auto& query : queries) {
    if (settles(query->outcome)) return std::move(query->outcome.result);
  }
  if (cancel.stop_requested()) return std::unexpected(ares_error(ARES_ECANCELLED));
  // No resolver settled it: the first request's failure.
  return std::move(queries.front()->outcome.result);
}

}  // namespace quelt::dns
