#pragma once
// DNS TXT lookups, the program's only use of c-ares. Every lookup builds its
// own resolver from the name servers the caller gives: the machine's
// resolver configuration (/etc/resolv.conf, search domains, the hosts file)
// is never read, and nothing is cached between lookups. Each server is
// asked over UDP and, when an answer comes back truncated, over TCP on the
// same port (the resolver decides when).
//
// Two requests go out at the same time, to the first two servers, so that a
// dead resolver costs nothing while another answers: request 1 then falls
// back to servers 3, 5, ..., request 2 to servers 4, 6, .... The first
// answer that settles the question (the records, or that the name or its
// TXT record does not exist) wins and the other request is cancelled; a
// time-out or refusal waits for the other request.
//
// Thread-safe: lookups share nothing and may run at the same time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::dns {

struct NameServer {
  std::string address;      // an IPv4 or IPv6 address literal
  std::uint16_t port = 53;  // for UDP and TCP alike
};

struct ResolverConfig {
  std::vector<NameServer> servers;
  // How long one request waits for its answer.
  std::chrono::milliseconds timeout{3000};
  // How often each request is tried (against each of its servers in turn)
  // before it fails.
  int attempts = 2;
};

// Cloudflare's public resolvers (two IPv4 and two IPv6 addresses, port 53),
// a 3 s request timeout and 2 attempts.
[[nodiscard]] ResolverConfig public_resolvers();

// One TXT record: its character strings in wire order, as raw octets (not
// checked for UTF-8).
struct TxtRecord {
  std::vector<std::string> strings;
  bool operator==(const TxtRecord&) const = default;
};

struct Error {
  enum class Kind {
    NotFound,   // the name does not exist (NXDOMAIN)
    NoData,     // the name exists but has no TXT record
    Timeout,    // no server answered in time
    Refused,    // a server refused or failed the query, or could not be reached
    BadName,    // the name cannot be put into a query
    BadConfig,  // a name server that is no address literal, or none at all
    Cancelled,  // the caller's stop token was triggered
    Other,
  };
  Kind kind = Kind::Other;
  // The resolver's text, e.g. "Domain name not found".
  std::string message;
};

// The TXT records of `name`, in the order the answer lists them; records of
// other types in the answer (a CNAME chain) are skipped. The name is queried
// exactly as given: no search domain, no trailing dot added. When neither
// request settles the question, the first request's failure. A stop request
// ends the wait at once with Kind::Cancelled.
[[nodiscard]] std::expected<std::vector<TxtRecord>, Error> lookup_txt(std::string_view name,
                                                                      const ResolverConfig& config,
                                                                      std::stop_token cancel = {});

}  // namespace quelt::dns
