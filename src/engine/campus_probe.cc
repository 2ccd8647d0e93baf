/*
 * Runs the campus-network pass. run_campus_probe orders the extra-hosts domains and probes them in
 * sequential batches of parallel probe threads, and publish_campus_verdicts writes the verdicts
 * into the resolved hosts. Each probe thread runs probe_campus_domain, which consults the
 * process-wide verdict cache, races detached connect threads through race_candidates and stores a
 * definite verdict back in the cache. Connect threads report through an AnswerQueue they co-own,
 * so an answer sent after its waiter has returned is dropped along with the queue.
 */
#include "engine/campus_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "foundation/named_lock.h"
#include "foundation/process_slots.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/net.h"

namespace quelt::engine {
namespace {

constexpr std::string_view kManagerTarget = "proxy_engine::manager";
constexpr std::string_view kProbeTarget = "proxy_engine::campus_probe";
constexpr std::string_view kPublishTarget = "proxy_config";
constexpr std::string_view kCacheLockName = "campus_probe_cache";

// The whole pass gets 2 s from its start. A domain with under 300 ms left is not probed, and once
// a Probe batch starts with less than that, the rest of the pass is cache-only.
constexpr auto kPassBudget = std::chrono::seconds(2);
constexpr auto kLeastBudgetToProbe = std::chrono::milliseconds(300);
// Up to 4 domains run at once, each racing at most 8 candidates × 3 ports = 24 connect threads, so
// one batch may start 96 of them.
constexpr std::size_t kBatchSize = 4;
constexpr std::size_t kCandidatesProbed = 8;
constexpr std::size_t kPortsProbed = 3;
constexpr std::uint16_t kPortsWithoutNode[] = {443, 80};
constexpr auto kConnectLimit = std::chrono::milliseconds(1500);
// A reachable verdict is reused for 300 s, while an unreachable one is reused for only 60 s.
constexpr auto kReachableFreshFor = std::chrono::seconds(300);
constexpr auto kUnreachableFreshFor = std::chrono::seconds(60);

using Verdict = std::optional<std::string>;  // empty: every candidate unreachable

// One cache entry per domain. A lookup matches only when its candidate list equals the stored one,
// and in Probe mode also its ports and age.
struct CampusProbeEntry {
  std::vector<std::string> candidates;  // the whole list, also those not probed
  std::vector<std::uint16_t> ports;     // in probe order
  Verdict verdict;
  CampusClock::time_point probed_at;
};

Cell<std::map<std::string, CampusProbeEntry, std::less<>>>& campus_probe_cache() {
  // Never destroyed: detached threads may still use it while static
  // destructors run at exit.
  static auto* const cache = new Cell<std::map<std::string, CampusProbeEntry, std::less<>>>();
  return *cache;
}

// Replaces any earlier entry for the domain, so when passes overlap, the later write stands.
void store_verdict(std::string_view domain, std::span<const std::string> candidates,
                   std::span<const std::uint16_t> ports, Verdict verdict,
                   CampusClock::time_point now) {
  auto cache = lock_recover(campus_probe_cache(), kCacheLockName);
  cache->insert_or_assign(std::string(domain),
                          CampusProbeEntry{.candidates = {candidates.begin(), candidates.end()},
                                           .ports = {ports.begin(), ports.end()},
                                           .verdict = std::move(verdict),
                                           .probed_at = now});
}

// Answers of connect threads to the one thread waiting for them. Each sender
// is counted from its creation to its destruction, so the receiver stops
// waiting once every sender is gone without answering.
template <class T>
class AnswerQueue : public std::enable_shared_from_this<AnswerQueue<T>> {
 public:
  // Each Sender holds shared ownership of the queue, so a detached connect thread can still send
  // after the receiving function has returned; the queue is freed with its last holder.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<AnswerQueue> queue) : queue_(std::move(queue)) {
      std::lock_guard lock(queue_->mu_);
      ++queue_->senders_;
    }
    Sender(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    // A moved-from sender owns nothing and leaves the count alone. The notify wakes the receiver
    // so it can see the count reach zero.
    ~Sender() {
      if (!queue_) return;
      std::lock_guard lock(queue_->mu_);
      --queue_->senders_;
      queue_->ready_.notify_all();
    }
    void send(T answer) {
      std::lock_guard lock(queue_->mu_);
      queue_->answers_.push_back(std::move(answer));
      queue_->ready_.notify_all();
    }

   private:
    std::shared_ptr<AnswerQueue> queue_;  // empty once moved from
  };

  Sender sender() { return Sender(this->shared_from_this()); }

  // The next answer; nullopt when `limit` passes first or every sender is
  // gone with nothing left to read.
  std::optional<T> receive_for(CampusClock::duration limit) {
    std::unique_lock lock(mu_);
    // Wakes on an answer or when no sender is left; wait_for also returns at the limit with the
    // predicate still false.
    ready_.wait_for(lock, limit, [this] { return !answers_.empty() || senders_ == 0; });
    // Answers are checked before anything else, so an answer sent just before the last sender went
    // away is still delivered.
    if (answers_.empty()) return std::nullopt;
    T answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> answers_;    // guarded by mu_
  std::size_t senders_ = 0;  // guarded by mu_
};

template <class T>
std::shared_ptr<AnswerQueue<T>> make_answer_queue() {
  return std::make_shared<AnswerQueue<T>>();
}

// Starts a thread nobody joins (it ends on its own).
void start_detached(const CampusProbeSeams& seams, std::move_only_function<void()> work) {
  if (auto thread = seams.start_thread(std::move(work))) thread->detach();
}

bool connect_with_limit(const net::SocketAddress& address) {
  return net::connect(address, kConnectLimit).has_value();
}

std::string ports_text(std::span<const std::uint16_t> ports) {
  return fmt::format("[{}]", fmt::join(ports, ", "));
}

std::string verdict_debug(const Verdict& verdict) {
  return verdict ? fmt::format("Some({})", json::debug_quote(*verdict)) : std::string("None");
}

CampusProbeOutcome outcome_of(const Verdict& verdict) {
  return verdict ? CampusProbeOutcome::reachable(*verdict) : CampusProbeOutcome::unreachable();
}

bool used_by_a_node(std::string_view domain, std::span<const node::StandardNode> nodes) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [domain](const node::StandardNode& node) { return node.server == domain; });
}

// The three lowest distinct ports of the nodes on `domain`; 443 then 80 when
// no node uses it.
std::vector<std::uint16_t> ports_for(std::string_view domain,
                                     std::span<const node::StandardNode> nodes) {
  std::vector<std::uint16_t> ports;
  for (const node::StandardNode& node : nodes) {
    if (node.server == domain) ports.push_back(node.port);
  }
  if (ports.empty()) return {std::begin(kPortsWithoutNode), std::end(kPortsWithoutNode)};
  // For nodes on the domain with ports 8443, 443, 443, 2053 and 80, the result is [80, 443, 2053]:
  // sorted, duplicates removed, then cut to three.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  if (ports.size() > kPortsProbed) ports.resize(kPortsProbed);
  return ports;
}

struct ConnectRace {
  std::optional<std::size_t> winner;  // index of the first candidate that connected
  bool everyone_answered = false;     // every (candidate, port) answered in time
};

// One connect thread per (candidate, port) of the first 8 candidates and 3
// ports; the first success wins, whatever its place in the list. A thread
// that cannot be started takes its sender with it: its answer is missing,
// so the race cannot conclude "all unreachable".
ConnectRace race_candidates(std::span<const std::string> candidates,
                            std::span<const std::uint16_t> ports, CampusClock::time_point deadline,
                            const CampusProbeSeams& seams) {
  using Answer = std::pair<std::size_t, bool>;  // candidate index, connected
  // Every connect thread co-owns the queue through its Sender, so returning early on a winner
  // leaves the other threads sending into a queue nobody reads.
  const auto queue = make_answer_queue<Answer>();
  std::size_t expected = 0;
  // Ten candidates on ports [80, 443] start 16 threads (the first 8 × 2) and expect 16 answers.
  for (std::size_t i = 0; i < std::min(candidates.size(), kCandidatesProbed); ++i) {
    for (std::size_t p = 0; p < std::min(ports.size(), kPortsProbed); ++p) {
      ++expected;
      // The connect function is copied into the thread rather than reached through seams, because
      // the thread may outlive the pass and seams with it.
      start_detached(seams, [connect = seams.connect, host = candidates[i], port = ports[p], i,
                             sender = queue->sender()]() mutable {
        sender.send({i, connect(host, port)});
      });
    }
  }
  std::size_t answered = 0;
  // Answers are counted rather than threads, so a thread never started and a thread still pending
  // both leave answered below expected.
  while (answered < expected) {
    const auto remaining = deadline - seams.now();
    // The wait is bounded by the shared pass deadline, not by the connect limit, so one slow
    // domain cannot run past the pass budget.
    if (remaining <= CampusClock::duration::zero()) break;
    const auto answer = queue->receive_for(remaining);
    if (!answer) break;
    ++answered;
    if (answer->second) return {.winner = answer->first};
  }
  // With no winner, everyone_answered holds only when every expected thread answered false. If 15
  // of 16 refuse and the deadline passes, it is false, and the probe is Undecided.
  return {.winner = std::nullopt, .everyone_answered = answered == expected};
}

// domain -> verdict of this pass.
using Decided = std::map<std::string, Verdict>;

void publish_campus_verdicts(const Decided& decided) {
  auto hosts = lock_recover(extra_hosts_slot(), kExtraHostsLockName);
  // A copy of the resolved hosts taken before any change lets the function log only on a real
  // change; re-applying known verdicts logs nothing.
  const ResolvedHostsMap before = hosts->resolved;
  for (const auto& [domain, verdict] : decided) {
    // Settings replaced during the pass: only verdicts that still name a
    // domain and one of its candidates count.
    const auto current = hosts->extra.find(domain);
    if (current == hosts->extra.end()) continue;
    // An unreachable verdict removes the mapping, so the configuration keeps the plain domain.
    if (!verdict) {
      hosts->resolved.erase(domain);
    } else if (std::find(current->second.begin(), current->second.end(), *verdict) !=
               current->second.end()) {
      // A reachable verdict is applied only while the candidate is still in the domain's current
      // list; otherwise the earlier mapping stays.
      hosts->resolved.insert_or_assign(domain, *verdict);
    }
  }
  if (hosts->resolved == before) return;
  log::info(kPublishTarget,
            fmt::format("[proxy-config] 校园网探测定论更新 resolved={} candidates={}",
                        hosts->resolved.size(), hosts->extra.size()));
}

struct DomainToProbe {
  std::string domain;
  std::vector<std::string> candidates;
};

// The domains of the pass in probe order.
std::vector<DomainToProbe> domains_to_probe(ExtraHostsMap hosts,
                                            std::span<const node::StandardNode> nodes,
                                            const std::optional<std::vector<std::string>>& filter) {
  std::vector<DomainToProbe> domains;
  for (auto& [domain, candidates] : hosts) {
    // The filter is matched by exact name; an empty filter keeps no domain, so the pass ends
    // without probing.
    if (filter && std::find(filter->begin(), filter->end(), domain) == filter->end()) continue;
    domains.push_back({domain, std::move(candidates)});
  }
  // The map gives byte order; used domains move to the front, keeping it.
  std::stable_partition(domains.begin(), domains.end(), [nodes](const DomainToProbe& entry) {
    return used_by_a_node(entry.domain, nodes);
  });
  return domains;
}

// Probes one batch on threads of its own and adds its verdicts to `decided`.
void probe_batch(std::span<const DomainToProbe> batch, std::span<const node::StandardNode> nodes,
                 CampusClock::time_point deadline, CampusProbeMode mode,
                 const CampusProbeSeams& seams, Decided& decided) {
  // One slot per domain, sized before any thread starts: the threads write
  // into them by reference and are joined below.
  std::vector<std::optional<std::pair<std::string, CampusProbeOutcome>>> results(batch.size());
  // threads[i] stays nullopt for a probe thread that could not be started, and its result slot
  // then stays empty too.
  std::vector<std::optional<std::thread>> threads;
  threads.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Ports are computed on the calling thread and moved in. Results and batch entries are
    // captured by reference, which the loop below relies on: each started thread is joined before
    // its slot is read or the vectors go away.
    threads.push_back(seams.start_thread([&result = results[i], &entry = batch[i],
                                          ports = ports_for(batch[i].domain, nodes), deadline, mode,
                                          &seams]() mutable {
      // An exception escaping a thread function would end the process, so it is swallowed here;
      // the empty slot then reports it.
      try {
        result = probe_campus_domain(entry.domain, entry.candidates, std::move(ports), deadline,
                                     mode, seams);
      } catch (...) {
        // Left empty: logged by the joining thread.
      }
    }));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Joining in index order blocks until every probe of the batch is done, so a batch lasts as
    // long as its slowest domain.
    if (threads[i]) threads[i]->join();
    if (!results[i]) {
      log::error(kManagerTarget, "[EngineManager] 校园网探测线程异常退出，该域名沿用上次结论");
      continue;
    }
    auto& [domain, outcome] = *results[i];
    // Undecided adds nothing, so publishing leaves that domain's earlier mapping. Unreachable is
    // recorded as an empty verdict so publishing removes the mapping.
    switch (outcome.kind) {
      case CampusProbeOutcome::Kind::Reachable:
        decided.insert_or_assign(std::move(domain), std::move(outcome.candidate));
        break;
      case CampusProbeOutcome::Kind::Unreachable:
        decided.insert_or_assign(std::move(domain), std::nullopt);
        break;
      case CampusProbeOutcome::Kind::Undecided:
        break;
    }
  }
}

}  // namespace

// std::thread reports a failed start by throwing std::system_error, which becomes nullopt here.
std::optional<std::thread> try_start_thread(std::move_only_function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool tcp_reachable(const std::string& host, std::uint16_t port) {
  const auto resolved = net::resolve(host, port);
  if (!resolved) return false;
  std::vector<net::SocketAddress> addresses;
  // Only the first address of each family is tried: a host resolving to two IPv4 addresses and one
  // IPv6 address gets at most two attempts.
  for (const auto family : {net::SocketAddress::Family::V4, net::SocketAddress::Family::V6}) {
    const auto first = std::find_if(resolved->begin(), resolved->end(),
                                    [family](const auto& a) { return a.family() == family; });
    if (first != resolved->end()) addresses.push_back(*first);
  }
  if (addresses.empty()) return false;
  // With one family there is nothing to race, so the connect runs on the calling thread under its
  // own limit.
  if (addresses.size() == 1) return connect_with_limit(addresses.front());

  // Both families at once: a host whose IPv6 route is dead must not cost
  // the IPv4 answer its time.
  const auto queue = make_answer_queue<bool>();
  for (const net::SocketAddress& address : addresses) {
    // A thread that cannot start drops its sender. If both fail, the receive below finds no sender
    // left and the result is false.
    if (auto thread = try_start_thread([address, sender = queue->sender()]() mutable {
          sender.send(connect_with_limit(address));
        })) {
      thread->detach();
    }
  }
  // The waiter gives up at the same 1.5 s as the connects. A false first answer keeps it waiting
  // for the other family.
  const auto deadline = CampusClock::now() + kConnectLimit;
  for (std::size_t answered = 0; answered < addresses.size(); ++answered) {
    const auto remaining = deadline - CampusClock::now();
    if (remaining <= CampusClock::duration::zero()) return false;
    const auto answer = queue->receive_for(remaining);
    if (!answer) return false;
    if (*answer) return true;
  }
  return false;
}

std::optional<std::optional<std::string>> campus_cache_lookup(
    std::string_view domain, std::span<const std::string> candidates,
    std::span<const std::uint16_t> ports, CampusProbeMode mode, CampusClock::time_point now) {
  auto cache = lock_recover(campus_probe_cache(), kCacheLockName);
  const auto found = cache->find(domain);
  if (found == cache->end()) return std::nullopt;
  const CampusProbeEntry& entry = found->second;
  // The candidate list must match element by element and in order, so a list reordered by new
  // settings misses.
  if (!std::equal(entry.candidates.begin(), entry.candidates.end(), candidates.begin(),
                  candidates.end())) {
    return std::nullopt;
  }
  if (mode == CampusProbeMode::Probe) {
    if (!std::equal(entry.ports.begin(), entry.ports.end(), ports.begin(), ports.end())) {
      return std::nullopt;
    }
    // Whole seconds; a clock that went backwards counts as no time.
    const auto age =
        std::max(std::chrono::duration_cast<std::chrono::seconds>(now - entry.probed_at),
                 std::chrono::seconds::zero());
    if (age >= (entry.verdict ? kReachableFreshFor : kUnreachableFreshFor)) return std::nullopt;
  }
  return entry.verdict;
}

void clear_campus_probe_cache() { lock_recover(campus_probe_cache(), kCacheLockName)->clear(); }

std::pair<std::string, CampusProbeOutcome> probe_campus_domain(
    std::string_view domain, std::span<const std::string> candidates,
    std::vector<std::uint16_t> ports, CampusClock::time_point deadline, CampusProbeMode mode,
    const CampusProbeSeams& seams) {
  std::string name(domain);
  // CacheOnly never connects: a hit returns its verdict, a miss is Undecided, and nothing is
  // logged or cached.
  if (mode == CampusProbeMode::CacheOnly) {
    const auto cached = campus_cache_lookup(domain, candidates, ports, mode, seams.now());
    return {std::move(name), cached ? outcome_of(*cached) : CampusProbeOutcome::undecided()};
  }
  // With no candidate or no port to try, the domain is Unreachable without a probe, and that
  // verdict is neither logged nor cached.
  if (candidates.empty() || ports.empty())
    return {std::move(name), CampusProbeOutcome::unreachable()};

  if (const auto cached = campus_cache_lookup(domain, candidates, ports, mode, seams.now())) {
    log::info(kProbeTarget,
              fmt::format("[CampusProbe] 命中缓存 {} -> {}", domain, verdict_debug(*cached)));
    return {std::move(name), outcome_of(*cached)};
  }
  // Under 300 ms of the shared budget left gives Undecided, which is not cached, so the earlier
  // published mapping stays.
  if (deadline - seams.now() < kLeastBudgetToProbe) {
    log::warn(kProbeTarget, fmt::format("[CampusProbe] {} 总预算已用完，本次不探", domain));
    return {std::move(name), CampusProbeOutcome::undecided()};
  }
  log::info(kProbeTarget, fmt::format("[CampusProbe] 探测 {}（{} 个候选，端口 {}）", domain,
                                      candidates.size(), ports_text(ports)));

  const ConnectRace race = race_candidates(candidates, ports, deadline, seams);
  // Without a winner, only a race in which every connect answered counts as all unreachable; a
  // passed deadline or a thread that never started makes the probe Undecided.
  if (!race.winner && !race.everyone_answered) {
    log::warn(kProbeTarget,
              fmt::format("[CampusProbe] {} 探测超预算（{} 个候选，端口 {}），本次不映射也不记缓存",
                          domain, candidates.size(), ports_text(ports)));
    return {std::move(name), CampusProbeOutcome::undecided()};
  }

  if (race.winner) {
    const std::string& chosen = candidates[*race.winner];
    log::info(kProbeTarget, fmt::format("[CampusProbe] {} 可达候选 -> {}", domain, chosen));
    // Both definite verdicts are cached with a time read after the race, so their freshness runs
    // from the end of the probe.
    store_verdict(domain, candidates, ports, chosen, seams.now());
    return {std::move(name), CampusProbeOutcome::reachable(chosen)};
  }
  log::warn(kProbeTarget,
            fmt::format("[CampusProbe] {} 全部候选不可达（{} 个，端口 {}），保留原域名", domain,
                        candidates.size(), ports_text(ports)));
  store_verdict(domain, candidates, ports, std::nullopt, seams.now());
  return {std::move(name), CampusProbeOutcome::unreachable()};
}

void run_campus_probe(std::span<const node::StandardNode> nodes, CampusProbeMode mode,
                      const std::optional<std::vector<std::string>>& filter,
                      const CampusProbeSeams& seams) {
  ExtraHostsMap hosts = engine_extra_hosts();
  if (hosts.empty()) return;
  const std::vector<DomainToProbe> domains = domains_to_probe(std::move(hosts), nodes, filter);
  if (domains.empty()) return;

  // One deadline covers the whole pass, and every batch check and every race measures against it.
  const CampusClock::time_point deadline = seams.now() + kPassBudget;
  bool budget_warning_logged = false;
  Decided decided;
  for (std::size_t start = 0; start < domains.size(); start += kBatchSize) {
    CampusProbeMode batch_mode = mode;
    // The budget is checked per batch. Ten domains make batches of 4, 4 and 2; if the first two
    // batches use 1.8 s, only 0.2 s is left, so the last batch runs CacheOnly. The warning is
    // logged once per pass.
    if (mode == CampusProbeMode::Probe && deadline - seams.now() < kLeastBudgetToProbe) {
      batch_mode = CampusProbeMode::CacheOnly;
      if (!budget_warning_logged) {
        budget_warning_logged = true;
        log::warn(
            kManagerTarget,
            fmt::format("[EngineManager] 校园网探测总预算用完，剩余域名只沿用已有结论 decided={}",
                        decided.size()));
      }
    }
    const std::size_t count = std::min(kBatchSize, domains.size() - start);
    probe_batch(std::span(domains).subspan(start, count), nodes, deadline, batch_mode, seams,
                decided);
  }
  // Publishing happens once, after all batches; a pass whose verdicts were all Undecided leaves
  // the resolved hosts as they were.
  if (!decided.empty()) publish_campus_verdicts(decided);
}

}  // namespace quelt::engine
