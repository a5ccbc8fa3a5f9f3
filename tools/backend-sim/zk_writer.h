// Writing into ZooKeeper as a backend does: registering servers as nodes
// that hold a name-node record. Used by the stand-in to register itself and
// by the tests to set up service paths.
//
// One ZkWriter is one session; its ephemeral nodes vanish when it closes.
// Thread-safe (the client serialises the calls of a session).
#pragma once

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace agent::sim {

// The bytes of a name-node record for a server at ip:port.
std::string NameNodeData(const std::string& ip, uint32_t port);

enum class NodeKind {
  kPersistent,
  kEphemeralSequential,  // gone with the session; the name gets a sequence suffix
};

class ZkWriter {
 public:
  // Opens a session on `connstr` (host:port,...) and waits up to `timeout`
  // for it to be established.
  [[nodiscard]] static std::expected<std::unique_ptr<ZkWriter>, std::string> Open(
      const std::string& connstr, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~ZkWriter();  // closes the session
  ZkWriter(const ZkWriter&) = delete;
  ZkWriter& operator=(const ZkWriter&) = delete;

  // Creates `path` holding `data`, and the missing parents as empty
  // persistent nodes. Returns the path created (with its sequence suffix).
  [[nodiscard]] std::expected<std::string, std::string> Create(const std::string& path, const std::string& data,
                                                               NodeKind kind = NodeKind::kPersistent);
  // Replaces the data of an existing node.
  [[nodiscard]] std::expected<void, std::string> Set(const std::string& path, const std::string& data);
  // Deletes `path` and everything below it; a missing node is no error.
  [[nodiscard]] std::expected<void, std::string> DeleteTree(const std::string& path);

  // The client session, for tests that act on it directly.
  zhandle_t* handle() const { return zh_; }

 private:
  explicit ZkWriter(zhandle_t* zh) : zh_(zh) {}
  zhandle_t* zh_;
};

}  // namespace agent::sim
