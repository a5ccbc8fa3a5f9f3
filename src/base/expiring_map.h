// A thread-safe key -> value map whose entries expire.
//
// Storing a key (Set) gives its entry a fresh lifetime of `ttl`; an entry
// older than that is no longer returned. Expired entries are purged every
// `purge_every`: the purge runs on the first use after each such interval,
// so the map needs no thread of its own and an idle map costs nothing.
// Time comes from a base::Timer so that tests can move it at will.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/ticker.h"

namespace agent::base {

template <typename K, typename V>
class ExpiringMap {
 public:
  ExpiringMap(SteadyDuration ttl, SteadyDuration purge_every, Timer& timer = RealTimer())
      : timer_(timer), ttl_(ttl), purge_every_(purge_every), next_purge_(timer.Now() + purge_every) {}
  ExpiringMap(const ExpiringMap&) = delete;
  ExpiringMap& operator=(const ExpiringMap&) = delete;

  // Stores `value` under `key`, replacing any entry and renewing its lifetime.
  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    const auto now = timer_.Now();
    PurgeIfDue(now);
    entries_.insert_or_assign(key, Entry{std::move(value), now + ttl_});
  }

  // The value stored under `key`, unless it is absent or expired.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    const auto now = timer_.Now();
    PurgeIfDue(now);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
    return it->second.value;
  }

  // Entries held, counting expired ones that have not been purged yet.
  std::size_t ItemCount() {
    std::lock_guard lock(mu_);
    PurgeIfDue(timer_.Now());
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    SteadyTime expires;
  };

  void PurgeIfDue(SteadyTime now) {
    if (now < next_purge_) return;
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
    next_purge_ = now + purge_every_;
  }

  Timer& timer_;
  const SteadyDuration ttl_;
  const SteadyDuration purge_every_;
  std::mutex mu_;  // guards entries_ and next_purge_
  std::unordered_map<K, Entry> entries_;
  SteadyTime next_purge_;
};

}  // namespace agent::base
