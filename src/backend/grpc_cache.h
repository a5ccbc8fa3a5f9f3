// Pools of idle gRPC connections to the backend, lent out one call at a time.
//
// Dialling per batch would cost a TCP and HTTP/2 handshake each time, so each
// pool keeps idle connections per server address ("ip:port"). A call borrows
// one (GetOneConn for the transfer pool, GetOneHbsConn for the heartbeat
// pool) and gives it back when done: a connection that still works goes to
// the end of its address's idle list, one that failed, or whose address was
// cleared while it was out, is closed. A failed transfer call clears its
// address (ClearConn); a sweeper task (ClearExpireConns) closes the idle
// connections of servers that left the name service, and an idle closer
// (StartIdleCloser) those that nobody borrowed for kMaxIdle: a burst of
// concurrent calls dials a connection each, and the pool gives back what
// the burst no longer needs. Borrowing takes the connection given back
// last, so that the ones beyond the steady need are those left to age.
//
// Pooled connections are plaintext and never use a proxy; they connect in
// the background, so dialling fails only for a malformed target.
//
// Thread-safe: one reader-writer lock per pool guards the map and the lists;
// it is never held while dialling, closing or calling. A pool must outlive
// the connections borrowed from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/clock.h"
#include "discovery/name_service.h"

namespace agent::backend {

class GrpcCache;

// One dialled connection. Closing it is dropping it: the channel shuts down
// when its last reference goes.
struct GrpcConn {
  std::shared_ptr<grpc::Channel> C;
  std::string addr;             // where it was dialled
  int64_t timeStamp = 0;        // Unix seconds: dialled, then each time given back
  GrpcCache* gCache = nullptr;  // the pool it returns to
};

// A connection borrowed for one call. Close() gives it back; the destructor
// does the same on any path that did not, so a borrowed connection is never
// leaked or lost to its pool.
class BorrowedConn {
 public:
  BorrowedConn() = default;
  explicit BorrowedConn(std::unique_ptr<GrpcConn> conn) : conn_(std::move(conn)) {}
  BorrowedConn(BorrowedConn&&) noexcept = default;
  BorrowedConn& operator=(BorrowedConn&& other) noexcept;
  BorrowedConn(const BorrowedConn&) = delete;
  BorrowedConn& operator=(const BorrowedConn&) = delete;
  ~BorrowedConn() { Close(); }

  const std::shared_ptr<grpc::Channel>& channel() const { return conn_->C; }
  const std::string& addr() const { return conn_->addr; }

  // Back to the pool, or closed when it failed or its address is gone.
  // Does nothing the second time.
  void Close();

 private:
  std::unique_ptr<GrpcConn> conn_;
};

struct Borrowed {
  BorrowedConn conn;
  bool created = false;  // dialled by this call
};

// The set of addresses whose connections the sweeper keeps; an error makes
// the sweep close nothing.
using SweepSet = std::function<std::expected<std::set<std::string>, std::string>()>;

class GrpcCache {
 public:
  static constexpr std::chrono::milliseconds kSweepPeriod = std::chrono::seconds(1800);
  static constexpr std::chrono::seconds kMaxIdle{120};
  static constexpr std::chrono::milliseconds kIdleCheckPeriod = std::chrono::seconds(30);

  // `names` may be null: every name-service lookup then fails. `clock`
  // stamps the connections.
  explicit GrpcCache(discovery::NameService* names, base::Clock clock = base::SystemClock());
  ~GrpcCache();  // stops the sweeper
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // A connection for one transfer call to `addr`: an idle one of that
  // server, else a new one. Only the server the caller chose: lending
  // whatever connection is idle would keep every call on the first server an
  // agent reached, so that a server that joins or comes back would get no
  // values until another failed.
  [[nodiscard]] std::expected<Borrowed, std::string> GetOneConn(const std::string& addr);

  // A connection to this agent's heartbeat server: the servers of
  // "heartbeatns" on a consistent-hash ring, looked up with the configured
  // "ip", so every agent keeps talking to the same server while the set
  // stays the same. The server is conn.addr().
  [[nodiscard]] std::expected<Borrowed, std::string> GetOneHbsConn();

  // Puts `conn` back at the end of `addr`'s idle list with a fresh time
  // stamp; closes it when the address has no entry any more.
  void RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr);

  // Forgets and closes every idle connection of `addrs`. Borrowed ones are
  // closed when given back, since their entry is gone.
  void ClearConn(const std::vector<std::string>& addrs);

  // Makes sure `addr` has an entry (possibly an empty list).
  void mallocGrpcCache(const std::string& addr);

  // Every server of a name-service key as "ip:port" (duplicates collapse).
  [[nodiscard]] std::expected<std::set<std::string>, std::string> GetAllServiceAddr(const std::string& key) const;

  // address -> number of idle connections (0 listed too).
  std::map<std::string, int64_t> GetConnNums() const;
  // address -> idle connections' time stamps, local "YYYY-MM-DD HH:MM:SS";
  // addresses without idle connections are left out.
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

  // Starts the sweeper: every `period` (first sweep one period from now) it
  // closes the idle connections of pool addresses not in `live()`. Runs until
  // the pool is destroyed; a second call replaces the first sweeper.
  void ClearExpireConns(SweepSet live, std::chrono::milliseconds period = kSweepPeriod);

  // Closes every idle connection given back more than `max_idle` ago (by
  // the pool's clock).
  void CloseIdle(std::chrono::seconds max_idle = kMaxIdle);
  // Starts a task that runs CloseIdle every `period` until the pool is
  // destroyed.
  void StartIdleCloser(std::chrono::milliseconds period = kIdleCheckPeriod);

 private:
  // Takes the first idle connection of `addr`, if any.
  std::unique_ptr<GrpcConn> TakeIdle(const std::string& addr);
  // Dials `addr` as a pooled connection and ensures its entry.
  std::expected<Borrowed, std::string> DialNew(const std::string& addr);
  void Sweep(const SweepSet& live);

  discovery::NameService* const names_;
  const base::Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<GrpcConn>>> grpcCache_;  // guarded by mu_
  std::jthread sweeper_;  // last members: stopped before the state they use goes
  std::jthread idle_closer_;
};

// The heartbeat pool's sweep set: the servers of the name-service `key`.
SweepSet ServiceSweepSet(const GrpcCache& pool, std::string key);
// The transfer pool's sweep set: the servers of "transferns" plus the
// configured transfer.addr; transfer.addr alone when the lookup fails; the
// lookup's error when it fails and transfer.addr is empty.
SweepSet TransferSweepSet(const GrpcCache& pool);

// Connection state names as logged: "IDLE", "CONNECTING", "READY",
// "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view StateName(grpc_connectivity_state state);
// A connection in transient failure or shut down counts as failed.
bool IsFailed(grpc::Channel& channel);

// Plaintext channel to `addr`, each with subchannels of its own (so two dials
// are two connections). Pool connections never use a proxy; one-call
// connections honour the proxy named by the environment. Fails only for a
// target gRPC cannot parse.
enum class Proxy { kNever, kFromEnvironment };
[[nodiscard]] std::expected<std::shared_ptr<grpc::Channel>, std::string> Dial(const std::string& addr, Proxy proxy);

}  // namespace agent::backend
