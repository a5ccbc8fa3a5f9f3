// How the backend clients find their servers.
//
// Backend services register their servers under service keys ("transferns",
// "transfergray", "heartbeatns"). The clients ask through this interface and
// never see where the answers come from (the ZooKeeper-backed container in
// the agent, a fixed table in tests).
//
// Both lookups only read the implementer's cache and never block on the
// network; they are safe to call from any thread. `GetInstance` logs its own
// failure; the caller only learns that there is no address.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace agent::discovery {

// One registered server.
struct NameNode {
  std::string ip;
  uint32_t port = 0;
};

class NameService {
 public:
  virtual ~NameService() = default;

  // "ip:port" of one server of `key`, picked at random; nullopt when the key
  // has no usable server (the reason is logged by the implementation).
  virtual std::optional<std::string> GetInstance(const std::string& key) = 0;

  // Every server of `key`, in registration order; an error text when the key
  // is unknown or has no server.
  virtual std::expected<std::vector<NameNode>, std::string> GetNameBatch(const std::string& key) = 0;
};

}  // namespace agent::discovery
