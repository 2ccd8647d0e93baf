#pragma once
// Shared clients by key, at most `capacity` of them: a client about to go
// into a full cache empties it first (clients handed out earlier stay valid
// with their holders). A client is built outside the lock, so a slow build
// never holds up other callers; when two callers build one key at once,
// both end with the client stored first, so they share its connections.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quelt {

template <class Key, class Client>
class ClientCache {
 public:
  using Shared = std::shared_ptr<Client>;

  explicit ClientCache(std::size_t capacity) : capacity_(capacity) {}

  // The client stored under `key`, else what `build()` gives, stored. The
  // build gives a Shared (null: failed) or a std::expected<Shared, E>; a
  // failure is handed back as it is and nothing is stored.
  template <class Build>
  auto get(const Key& key, Build&& build) -> std::invoke_result_t<Build&> {
    {
      std::lock_guard lock(mu_);
      if (auto found = clients_.find(key); found != clients_.end()) return found->second;
    }
    auto built = build();
    if (!built) return built;
    std::lock_guard lock(mu_);
    if (clients_.size() >= capacity_) clients_.clear();
    return clients_.try_emplace(key, std::move(*unwrap(built))).first->second;
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return clients_.size();
  }

 private:
  static Shared* unwrap(Shared& built) { return &built; }
  template <class E>
  static Shared* unwrap(std::expected<Shared, E>& built) {
    return &*built;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::map<Key, Shared> clients_;  // guarded by mu_
};

}  // namespace quelt
