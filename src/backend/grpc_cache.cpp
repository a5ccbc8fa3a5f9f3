/*
 * Keeps a list of idle gRPC connections per address and moves each connection between its list and
 * a borrower. GetOneConn and GetOneHbsConn take one through TakeIdle or make one through DialNew,
 * and BorrowedConn::Close brings it back through RestoreConn. The address's map entry decides
 * whether a returned connection is kept, which is why DialNew creates the entry and ClearConn
 * erases it. Two background tasks trim the lists through Sweep and CloseIdle, under the same lock
 * as the borrowing calls.
 */
#include "backend/grpc_cache.h"

#include <time.h>

#include <climits>

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/hash_ring.h"
#include "base/ticker.h"
#include "config/config.h"
#include "log/log.h"

namespace agent::backend {
namespace {

std::string LocalTimeText(int64_t unix_seconds) {
  const base::TimePoint t = std::chrono::system_clock::from_time_t(unix_seconds);
  return base::LocalDateTimeText(t, base::LocalTime(t), ' ');
}

}  // namespace

std::string_view StateName(grpc_connectivity_state state) {
  switch (state) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  return "INVALID_STATE";
}

bool IsFailed(grpc::Channel& channel) {
  // Passing false only reads the state; true would make an idle channel start connecting.
  const auto state = channel.GetState(false);
  return state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
}

std::expected<std::shared_ptr<grpc::Channel>, std::string> Dial(const std::string& addr, Proxy proxy) {
  grpc::ChannelArguments args;
  // gRPC shares subchannels between channels with equal arguments; without a
  // local pool every "new connection" would be the same TCP connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (proxy == Proxy::kNever) args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // The pool decides when a connection closes. gRPC's own idle timeout
  // would keep a far-off timer pending per channel, and its timer threads
  // wake every second while one is.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  auto channel = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args);
  // A target gRPC cannot parse gives a channel that is failed from birth;
  // anything else starts idle and connects in the background.
  if (channel == nullptr || IsFailed(*channel)) {
    return std::unexpected(fmt::format("invalid target \"{}\"", addr));
  }
  return channel;
}

BorrowedConn& BorrowedConn::operator=(BorrowedConn&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its pool first; moving over conn_ directly would
    // destroy it instead.
    Close();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void BorrowedConn::Close() {
  if (!conn_) return;
  if (IsFailed(*conn_->C)) {
    conn_.reset();
    return;
  }
  // Pool and address are read before the move empties conn_. The address is a copy, as RestoreConn
  // may destroy the connection that holds the original. The emptied conn_ is also what makes a
  // second Close do nothing.
  GrpcCache* pool = conn_->gCache;
  const std::string addr = conn_->addr;
  pool->RestoreConn(std::move(conn_), addr);
}

GrpcCache::GrpcCache(discovery::NameService* names, base::Clock clock) : names_(names), clock_(std::move(clock)) {}

GrpcCache::~GrpcCache() = default;

std::unique_ptr<GrpcConn> GrpcCache::TakeIdle(const std::string& addr) {
  std::lock_guard lock(mu_);
  const auto it = grpcCache_.find(addr);
  if (it == grpcCache_.end() || it->second.empty()) return nullptr;
  // The one given back last: the others stay unused, and the idle closer
  // ends them once the calls no longer need them.
  auto conn = std::move(it->second.back());
  // A list that becomes empty stays in the map, since RestoreConn needs the entry to accept the
  // connection back.
  it->second.pop_back();
  return conn;
}

std::expected<Borrowed, std::string> GrpcCache::DialNew(const std::string& addr) {
  auto channel = Dial(addr, Proxy::kNever);
  if (!channel) {
    log::ERRORF("[grpc][GetOneConn] new grpc connection error:{}, addr:{}\n", channel.error(), addr);
    return std::unexpected(channel.error());
  }
  auto conn = std::make_unique<GrpcConn>(GrpcConn{std::move(*channel), addr, base::UnixSecondsOf(clock_()), this});
  // Without this entry RestoreConn would close the new connection at its first return instead of
  // pooling it.
  mallocGrpcCache(addr);
  return Borrowed{BorrowedConn(std::move(conn)), true};
}

// Tries a single idle connection: if that one has failed, it is dropped and a new one is dialled,
// even when the list holds more. Idle and connecting channels are lent as they are, since gRPC
// connects them when a call starts.
std::expected<Borrowed, std::string> GrpcCache::GetOneConn(const std::string& addr) {
  if (auto conn = TakeIdle(addr)) {
    const auto state = conn->C->GetState(false);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      log::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}\n", conn->addr);
    } else {
      if (state != GRPC_CHANNEL_READY) {
        log::INFOF("[grpc][GetOneConn] status info,status:{}, addr:{}\n", StateName(state), conn->addr);
      }
      return Borrowed{BorrowedConn(std::move(conn)), false};
    }
  }
  return DialNew(addr);
}

std::expected<Borrowed, std::string> GrpcCache::GetOneHbsConn() {
  auto servers = GetAllServiceAddr("heartbeatns");
  if (!servers) {
    log::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:{}\n", servers.error());
    return std::unexpected(servers.error());
  }
  // `servers` is a set, so the ring is filled in sorted order and without duplicates, whatever
  // order the name service answered in.
  base::HashRing ring;
  for (const auto& s : *servers) ring.Add(s);
  auto server = ring.Get(config::Current()->Ip);
  if (!server) {
    log::ERRORF("[grpc][GetOneHbsConn] get hbs addr from hash ring failed: {}\n", server.error());
    return std::unexpected(server.error());
  }
  if (auto conn = TakeIdle(*server)) {
    if (!IsFailed(*conn->C)) return Borrowed{BorrowedConn(std::move(conn)), false};
    log::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}\n", conn->addr);
    conn.reset();
  }
  return DialNew(*server);
}

void GrpcCache::RestoreConn(std::unique_ptr<GrpcConn> conn, const std::string& addr) {
  {
    std::lock_guard lock(mu_);
    // Uses find, not operator[], which would create the entry and so revive an address that
    // ClearConn has erased.
    const auto it = grpcCache_.find(addr);
    if (it != grpcCache_.end()) {
      // Stamping under the lock, right before the append, keeps each list sorted by time stamp as
      // long as the clock does not step back; CloseIdle relies on that order.
      conn->timeStamp = base::UnixSecondsOf(clock_());
      it->second.push_back(std::move(conn));
      return;
    }
  }
  conn.reset();  // the address was cleared while the connection was out
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& addr : addrs) {
    std::deque<std::unique_ptr<GrpcConn>> closing;
    {
      std::lock_guard lock(mu_);
      const auto it = grpcCache_.find(addr);
      if (it == grpcCache_.end()) continue;
      // Moved out before the erase, which would otherwise destroy the connections while mu_ is
      // held.
      closing = std::move(it->second);
      grpcCache_.erase(it);
    }
    // `closing` goes out of scope here, outside the lock, closing each one.
  }
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::lock_guard lock(mu_);
  grpcCache_.try_emplace(addr);
}

std::expected<std::set<std::string>, std::string> GrpcCache::GetAllServiceAddr(const std::string& key) const {
  if (names_ == nullptr) return std::unexpected(std::string("no name service"));
  auto nodes = names_->GetNameBatch(key);
  if (!nodes) return std::unexpected(nodes.error());
  std::set<std::string> addrs;
  for (const auto& node : *nodes) addrs.insert(fmt::format("{}:{}", node.ip, node.port));
  return addrs;
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::shared_lock lock(mu_);
  std::map<std::string, int64_t> nums;
  for (const auto& [addr, list] : grpcCache_) nums[addr] = static_cast<int64_t>(list.size());
  return nums;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::vector<std::string>> info;
  for (const auto& [addr, list] : grpcCache_) {
    if (list.empty()) continue;
    auto& times = info[addr];
    for (const auto& conn : list) times.push_back(LocalTimeText(conn->timeStamp));
  }
  return info;
}

void GrpcCache::Sweep(const SweepSet& live) {
  // Asked before mu_ is taken, so the lookup holds up no borrower. An error closes nothing, but a
  // successful empty set marks every address as gone.
  const auto keep = live();
  if (!keep) {
    log::ERRORF("[ClearExpireConns] get all transfer addrs failed: {}\n", keep.error());
    return;
  }
  std::vector<std::string> gone;
  {
    std::shared_lock lock(mu_);
    for (const auto& [addr, list] : grpcCache_)
      if (!keep->contains(addr)) gone.push_back(addr);
  }
  if (gone.empty()) return;
  log::INFOF("[grpc][ClearExpireConns] expire transfer nodes: [{}]\n", fmt::join(gone, " "));
  ClearConn(gone);
}

void GrpcCache::ClearExpireConns(SweepSet live, std::chrono::milliseconds period) {
  sweeper_ = std::jthread([this, live = std::move(live), period](std::stop_token stop) {
    base::Ticker ticker(period);
    while (ticker.Wait(stop)) {
      // An exception that left the thread function would end the process; caught here, it costs
      // one sweep and the next period tries again.
      try {
        Sweep(live);
      } catch (const std::exception& e) {
        log::ERRORF("[grpc][ClearExpireConns] sweep failed: {}\n", e.what());
      }
    }
  });
}

void GrpcCache::CloseIdle(std::chrono::seconds max_idle) {
  // With the clock at 1000 and a `max_idle` of 120 seconds, `oldest` is 880: a connection stamped
  // 879 is closed, one stamped 880 stays.
  const int64_t oldest = base::UnixSecondsOf(clock_()) - max_idle.count();
  std::vector<std::unique_ptr<GrpcConn>> closing;
  {
    std::lock_guard lock(mu_);
    // Each list runs from the longest idle to the last given back.
    for (auto& [addr, list] : grpcCache_) {
      while (!list.empty() && list.front()->timeStamp < oldest) {
        closing.push_back(std::move(list.front()));
        list.pop_front();
      }
    }
  }
  if (!closing.empty()) log::INFOF("[grpc][CloseIdle] closed {} idle connections\n", closing.size());
  // `closing` goes out of scope here, outside the lock, closing each one.
}

void GrpcCache::StartIdleCloser(std::chrono::milliseconds period) {
  idle_closer_ = std::jthread([this, period](std::stop_token stop) {
    base::Ticker ticker(period);
    while (ticker.Wait(stop)) CloseIdle();
  });
}

SweepSet ServiceSweepSet(const GrpcCache& pool, std::string key) {
  // The pool is captured by reference while `key` is moved in, so the pool must outlive the
  // returned function.
  return [&pool, key = std::move(key)] { return pool.GetAllServiceAddr(key); };
}

SweepSet TransferSweepSet(const GrpcCache& pool) {
  return [&pool]() -> std::expected<std::set<std::string>, std::string> {
    const std::string fixed = config::Current()->Transfer.Addr;
    auto addrs = pool.GetAllServiceAddr("transferns");
    if (!addrs) {
      // Returning the error makes Sweep close nothing, whereas the one-address set below lets it
      // close the idle connections of every other server.
      if (fixed.empty()) return addrs;
      return std::set<std::string>{fixed};
    }
    if (!fixed.empty()) addrs->insert(fixed);
    return addrs;
  };
}

}  // namespace agent::backend
