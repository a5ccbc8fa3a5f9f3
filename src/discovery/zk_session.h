// ZooKeeper sessions, one shared session per connection string.
//
// The backend's servers register as nodes in a ZooKeeper ensemble; the name
// service reads those nodes through this module. `GetZkInstance` hands out
// the pooled session of a connection string, opening it on first use and
// reopening it once it has been lost (disconnected, expired). `GetNode` and
// `ListChildren` reopen a session they find disconnected before reading.
//
// Opening a session waits for its first connection: about ten seconds
// (ten connecting reports, one a second) before giving up with
// "connect zk server[...] timeout 10s".
//
// Thread-safe. A pool's mutex guards only its map; it is never held while a
// session is opened, closed or read. Sessions are closed when the last user
// lets go of them, never on the client's own callback threads: the client's
// callbacks only record what happened and wake the waiting thread.
#pragma once

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace agent::discovery {

// Time the ensemble keeps a session alive without hearing from the client.
inline constexpr std::chrono::milliseconds kZkSessionTimeout{3000};
// Port of a server named without one.
inline constexpr std::string_view kZkDefaultPort = "2181";

// Name of a client session state in log lines: "StateConnecting",
// "StateConnected", "StateExpired", ... ("unknown state" for a value the
// client should never report).
std::string_view StateName(int state);

// The connection string cut at every ",": pieces are neither trimmed nor
// dropped when empty.
std::vector<std::string> SplitServers(const std::string& connstr);

// The host list handed to the client: the pieces joined by ",", each
// piece without a port given ":2181".
std::string ClientHosts(const std::vector<std::string>& servers);

// One event delivered to a watch.
struct ZkEvent {
  int type = 0;   // ZOO_CHILD_EVENT, ZOO_SESSION_EVENT, ...
  int state = 0;  // the session state when it was delivered
  std::string path;
};

class ZkConnPool;
class ZkConn;

// A one-shot child watch. It ends with the first change of the node's
// children, or when the session that set it ends (expired, authentication
// failed); a lost connection that comes back keeps it in force. The watch
// keeps its session open while it is waited on.
class ZkWatch {
 public:
  ~ZkWatch();  // an event arriving later is dropped
  ZkWatch(const ZkWatch&) = delete;
  ZkWatch& operator=(const ZkWatch&) = delete;

  // Waits for the event; nullopt when `stop` was requested first.
  std::optional<ZkEvent> Wait(std::stop_token stop);

  struct Slot;  // where the client's callback leaves the event

 private:
  friend class ZkConn;
  ZkWatch(std::shared_ptr<ZkConn> conn, uint64_t id, std::shared_ptr<Slot> slot);

  std::shared_ptr<ZkConn> conn_;
  uint64_t id_;
  std::shared_ptr<Slot> slot_;
};

struct WatchedChildren {
  std::vector<std::string> children;  // names, not full paths
  std::unique_ptr<ZkWatch> watch;
};

// One client session. Obtained from a ZkConnPool; closed when the last
// shared_ptr to it goes.
class ZkConn : public std::enable_shared_from_this<ZkConn> {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  // The client session.
  zhandle_t* const conn;

  // The session's current state (one of the client's ZOO_*_STATE values,
  // 0 between two connection attempts).
  int State() const;

  // Data of the node at `path`. An empty path fails with "Invalid Path";
  // a disconnected session is first reopened through the pool.
  [[nodiscard]] std::expected<std::string, std::string> GetNode(const std::string& path);

  // Names of the children of `path`, without a watch; like GetNode for an
  // empty path and a disconnected session.
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> ListChildren(const std::string& path);

  // Names of the children of `path` plus a one-shot watch on them. Runs on
  // this session as it is: no reopening here.
  [[nodiscard]] std::expected<WatchedChildren, std::string> ChildrenW(const std::string& path);

  struct Signal;  // how the client's session callback wakes a waiting thread

 private:
  friend class ZkConnPool;
  ZkConn(ZkConnPool& pool, zhandle_t* handle, std::shared_ptr<Signal> signal);

  // Waits up to `limit` for the session to leave the connecting states.
  void WaitWhileConnecting(std::chrono::milliseconds limit);

  ZkConnPool& pool_;
  const std::shared_ptr<Signal> signal_;  // the client's session watcher wakes WaitWhileConnecting through it
};

// Connection string (exactly as given) -> shared session. Entries are added
// or replaced, never removed. The pool must outlive the sessions it made.
class ZkConnPool {
 public:
  ZkConnPool() = default;
  ZkConnPool(const ZkConnPool&) = delete;
  ZkConnPool& operator=(const ZkConnPool&) = delete;

  // The pooled session of `connstr` unless it is disconnected, expired or in
  // an unknown state; otherwise a newly opened one, which replaces it. One
  // caller at a time opens a session of a connection string: the others
  // wait for it and share it, so an expiry seen by many tasks at once costs
  // the ensemble one new session, not one per task.
  [[nodiscard]] std::expected<std::shared_ptr<ZkConn>, std::string> GetZkInstance(const std::string& connstr);

  // The connection string under which this very session is pooled;
  // "get connstr fail, conn is Invalid" once it has been replaced.
  [[nodiscard]] std::expected<std::string, std::string> ConnStringOf(const ZkConn& conn) const;

  size_t size() const;

 private:
  // Opens a session and waits for its first connection; pools it on success.
  std::expected<std::shared_ptr<ZkConn>, std::string> OpenSession(const std::string& connstr);

  mutable std::mutex ZkConnPoolMu;
  std::map<std::string, std::shared_ptr<ZkConn>> conns_;  // guarded by ZkConnPoolMu
  // Held while a session of the connection string is opened; entries are
  // never removed. Guarded by ZkConnPoolMu (the map, not the mutexes).
  std::map<std::string, std::shared_ptr<std::mutex>> opening_;
};

}  // namespace agent::discovery

// "{EventNodeChildrenChanged StateConnected /path}"
template <>
struct fmt::formatter<agent::discovery::ZkEvent> : fmt::formatter<std::string_view> {
  auto format(const agent::discovery::ZkEvent& event, fmt::format_context& ctx) const -> decltype(ctx.out());
};
