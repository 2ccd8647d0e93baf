#pragma once
// The campus-network pass. The remote settings may map a domain to several
// candidate addresses under which the same service is also reachable inside
// a campus network (the extra hosts of foundation/process_slots.h). Before a
// configuration is generated, the pass finds per domain a candidate that
// accepts a TCP connection from this machine right now and publishes it into
// the resolved hosts of the same slot, where the configuration step puts it
// in place of the domain.
//
// A pass spends about 2 s at most: it probes 4 domains at a time, the first
// 8 candidates on at most 3 ports each, takes the candidate that answers
// first, and when the budget runs short (or the caller asks for cache-only)
// it falls back to the process-wide probe cache. A domain without a verdict
// keeps whatever was published before.
//
// Thread-safe. The pass blocks the calling thread; passes may overlap (the
// later cache write for a domain wins). Connect threads are never joined:
// they end on their own, and an answer that comes too late is dropped, so
// whatever a connect function captures must stay alive on its own (capture
// shared state by value).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "node/standard_node.h"

namespace quelt::engine {

using CampusClock = std::chrono::steady_clock;

// What one domain's probe concluded.
struct CampusProbeOutcome {
  enum class Kind {
    Reachable,    // `candidate` accepted a connection
    Unreachable,  // every candidate was refused or timed out
    Undecided,    // no verdict in this pass: the published choice stays
  };
  Kind kind = Kind::Undecided;
  std::string candidate{};  // Reachable only

  static CampusProbeOutcome reachable(std::string candidate) {
    return {Kind::Reachable, std::move(candidate)};
  }
  static CampusProbeOutcome unreachable() { return {Kind::Unreachable}; }
  static CampusProbeOutcome undecided() { return {Kind::Undecided}; }
  bool operator==(const CampusProbeOutcome&) const = default;
};

// Whether a TCP connection to (host, port) succeeds. The host is resolved
// with the system resolver (a literal resolves to itself); the first IPv4
// and the first IPv6 address are tried in parallel, each with a 1.5 s limit.
[[nodiscard]] bool tcp_reachable(const std::string& host, std::uint16_t port);

// Runs `work` on a new thread; nullopt when no thread could be started.
[[nodiscard]] std::optional<std::thread> try_start_thread(std::move_only_function<void()> work);

// What the pass takes from the machine; tests replace it.
struct CampusProbeSeams {
  // The pass's budget and the cache's ages are measured with this clock.
  std::function<CampusClock::time_point()> now = &CampusClock::now;
  // Called from short-lived threads that outlive the pass.
  std::function<bool(const std::string& host, std::uint16_t port)> connect = &tcp_reachable;
  // Starts every probe and connect thread. A probe thread that cannot be
  // started leaves its domain without a verdict; a connect thread that
  // cannot be started leaves the probe Undecided unless another candidate
  // answers.
  std::function<std::optional<std::thread>(std::move_only_function<void()>)> start_thread =
      &try_start_thread;
};

enum class CampusProbeMode {
  Probe,      // connect, reusing only fresh cached verdicts
  CacheOnly,  // connect nowhere; reuse cached verdicts of any age and any ports
};

// The pass. `nodes` decide the order (domains some node uses as its server
// first, then byte order) and the ports (the three lowest ports of the nodes
// on the domain, else 443 then 80). A `filter` keeps only the domains it
// names. CacheOnly is for callers whose engine may be carrying the traffic
// (TUN, or an engine starting, running or stopping): probing then would go
// through it. Returns at once when there are no extra hosts.
void run_campus_probe(std::span<const node::StandardNode> nodes, CampusProbeMode mode,
                      const std::optional<std::vector<std::string>>& filter,
                      const CampusProbeSeams& seams = {});

// One domain's probe (run by the pass on its own thread). Returns a copy of
// the domain with the outcome. Reachable and Unreachable verdicts of a real
// probe are cached; an Undecided one never is.
[[nodiscard]] std::pair<std::string, CampusProbeOutcome> probe_campus_domain(
    std::string_view domain, std::span<const std::string> candidates,
    std::vector<std::uint16_t> ports, CampusClock::time_point deadline, CampusProbeMode mode,
    const CampusProbeSeams& seams);

// The cached verdict of `domain` when the entry was made for the same
// candidate list (same order) and, in Probe mode, for the same ports and is
// fresh at `now` (a reachable verdict for under 300 whole seconds, an
// unreachable one for under 60). nullopt: a miss; an empty inner value: the
// domain was found unreachable.
[[nodiscard]] std::optional<std::optional<std::string>> campus_cache_lookup(
    std::string_view domain, std::span<const std::string> candidates,
    std::span<const std::uint16_t> ports, CampusProbeMode mode, CampusClock::time_point now);

// Forgets every cached verdict (the core's engine stop and forced cleanup).
void clear_campus_probe_cache();

}  // namespace quelt::engine
