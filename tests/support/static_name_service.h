// A name service with a fixed, settable table of servers per key, for tests.
// Counts lookups so tests can tell whether the client consulted it.
#pragma once

#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/name_service.h"

namespace agent::testing {

class StaticNameService : public discovery::NameService {
 public:
  // Replaces the servers of `key` with `addrs` ("ip:port" texts).
  void Set(const std::string& key, const std::vector<std::string>& addrs) {
    std::vector<discovery::NameNode> nodes;
    for (const auto& a : addrs) {
      const auto colon = a.rfind(':');
      uint32_t port = 0;
      std::from_chars(a.data() + colon + 1, a.data() + a.size(), port);
      nodes.push_back({a.substr(0, colon), port});
    }
    std::lock_guard lock(mu_);
    keys_[key] = std::move(nodes);
  }

  std::optional<std::string> GetInstance(const std::string& key) override {
    ++lookups_;
    std::lock_guard lock(mu_);
    const auto it = keys_.find(key);
    if (it == keys_.end() || it->second.empty()) return std::nullopt;
    // Deterministic: always the first server.
    return it->second.front().ip + ":" + std::to_string(it->second.front().port);
  }

  std::expected<std::vector<discovery::NameNode>, std::string> GetNameBatch(const std::string& key) override {
    ++lookups_;
    std::lock_guard lock(mu_);
    const auto it = keys_.find(key);
    if (it == keys_.end()) return std::unexpected(std::string("shortname to zk node empty"));
    if (it->second.empty()) return std::unexpected(std::string("shortname length to zk node empty"));
    return it->second;
  }

  int lookups() const { return lookups_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<discovery::NameNode>> keys_;  // guarded by mu_
  std::atomic<int> lookups_{0};
};

}  // namespace agent::testing
