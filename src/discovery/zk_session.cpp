#include "discovery/zk_session.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "base/errno_text.h"
#include "base/thread_name.h"
#include "log/log.h"

namespace agent::discovery {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnknownState = "unknown state";
constexpr int kConnectingReportsLimit = 10;
constexpr size_t kFirstReadSize = 1024;

// The client marks a handle 0 between two connection attempts and
// ZOO_NOTCONNECTED_STATE before its first one.
bool IsDisconnected(int state) { return state == 0 || state == ZOO_NOTCONNECTED_STATE; }

// Still working on the first connection of a session: the client cycles
// through these while it tries the servers, and reports nothing else
// until it has a session or has been refused one.
bool StillConnecting(int state) {
  return IsDisconnected(state) || state == ZOO_CONNECTING_STATE || state == ZOO_ASSOCIATING_STATE;
}

// A pooled session in one of these states is not handed out again.
bool Unusable(int state) {
  return IsDisconnected(state) || state == ZOO_EXPIRED_SESSION_STATE || StateName(state) == kUnknownState;
}

// The client's own log goes into the agent's log. It retries an unreachable
// ensemble many times a second and logs every attempt, so it writes at
// DEBUG; the agent logs the failures that matter itself.
void ClientLog(const char* message) { log::DEBUGF("[zookeeper][client] {}", message); }

void QuietClientLog() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(ZOO_LOG_LEVEL_WARN); });
}

std::vector<std::string> TakeNames(String_vector& names) {
  std::vector<std::string> out;
  out.reserve(names.count > 0 ? static_cast<std::size_t>(names.count) : 0);
  for (int32_t i = 0; i < names.count; ++i) out.emplace_back(names.data[i]);
  deallocate_String_vector(&names);
  return out;
}

std::expected<std::string, std::string> ReadData(zhandle_t* zh, const std::string& path) {
  std::string data(kFirstReadSize, '\0');
  for (;;) {
    int len = static_cast<int>(data.size());
    Stat stat{};
    const int rc = zoo_get(zh, path.c_str(), 0, data.data(), &len, &stat);
    if (rc != ZOK) return std::unexpected(std::string(zerror(rc)));
    // The buffer was too small: read again with the size the node reported.
    if (stat.dataLength > static_cast<int>(data.size())) {
      data.resize(static_cast<std::size_t>(stat.dataLength));
      continue;
    }
    data.resize(len < 0 ? 0 : static_cast<std::size_t>(len));  // -1: a node without data
    return data;
  }
}

std::expected<std::vector<std::string>, std::string> ReadChildren(zhandle_t* zh, const std::string& path) {
  String_vector names{};
  const int rc = zoo_get_children(zh, path.c_str(), 0, &names);
  if (rc != ZOK) return std::unexpected(std::string(zerror(rc)));
  return TakeNames(names);
}

std::string_view EventName(int type) {
  if (type == ZOO_CREATED_EVENT) return "EventNodeCreated";
  if (type == ZOO_DELETED_EVENT) return "EventNodeDeleted";
  if (type == ZOO_CHANGED_EVENT) return "EventNodeDataChanged";
  if (type == ZOO_CHILD_EVENT) return "EventNodeChildrenChanged";
  if (type == ZOO_SESSION_EVENT) return "EventSession";
  if (type == ZOO_NOTWATCHING_EVENT) return "EventNotWatching";
  return "unknown event";
}

}  // namespace

// ---- watches ----------------------------------------------------------------

// The client calls a watch's function with the context it was set with, also
// for session events and possibly after the watch's waiter has gone. So the
// context is an id looked up here, never a pointer: an id no longer known is
// simply ignored.
struct ZkWatch::Slot {
  std::optional<ZkEvent> event;       // guarded by the registry's mutex
  std::condition_variable_any fired;  // notified under it
};

namespace {

struct WatchRegistry {
  std::mutex mu;
  uint64_t next_id = 1;                                        // guarded by mu
  std::map<uint64_t, std::shared_ptr<ZkWatch::Slot>> pending;  // guarded by mu
};

// Never destroyed: the client's threads may still deliver events at exit.
WatchRegistry& Watches() {
  static auto* registry = new WatchRegistry;
  return *registry;
}

// Runs on the client's completion thread: record and wake, nothing more.
void ChildWatcher(zhandle_t*, int type, int state, const char* path, void* context) {
  // A lost connection that comes back keeps the watch in force; only the end
  // of the session invalidates it.
  if (type == ZOO_SESSION_EVENT && state != ZOO_EXPIRED_SESSION_STATE && state != ZOO_AUTH_FAILED_STATE) return;
  auto& registry = Watches();
  std::lock_guard lock(registry.mu);
  const auto it = registry.pending.find(reinterpret_cast<uintptr_t>(context));
  if (it == registry.pending.end()) return;
  it->second->event = ZkEvent{type, state, path != nullptr ? path : ""};
  it->second->fired.notify_all();
  registry.pending.erase(it);  // the waiter still holds the slot
}

}  // namespace

ZkWatch::ZkWatch(std::shared_ptr<ZkConn> conn, uint64_t id, std::shared_ptr<Slot> slot)
    : conn_(std::move(conn)), id_(id), slot_(std::move(slot)) {}

ZkWatch::~ZkWatch() {
  auto& registry = Watches();
  std::lock_guard lock(registry.mu);
  registry.pending.erase(id_);
}

std::optional<ZkEvent> ZkWatch::Wait(std::stop_token stop) {
  auto& registry = Watches();
  std::unique_lock lock(registry.mu);
  if (!slot_->fired.wait(lock, stop, [&] { return slot_->event.has_value(); })) return std::nullopt;
  return slot_->event;
}

// ---- sessions ---------------------------------------------------------------

struct ZkConn::Signal {
  std::mutex mu;
  std::condition_variable changed;
};

namespace {

// The session's own watcher, on the client's completion thread: wakes a
// thread waiting for the first connection.
void SessionWatcher(zhandle_t*, int type, int, const char*, void* context) {
  if (type != ZOO_SESSION_EVENT) return;
  auto* signal = static_cast<ZkConn::Signal*>(context);
  std::lock_guard lock(signal->mu);
  signal->changed.notify_all();
}

}  // namespace

ZkConn::ZkConn(ZkConnPool& pool, zhandle_t* handle, std::shared_ptr<Signal> signal)
    : conn(handle), pool_(pool), signal_(std::move(signal)) {}

// The signal outlives zookeeper_close, which may still deliver events.
ZkConn::~ZkConn() { zookeeper_close(conn); }

int ZkConn::State() const { return zoo_state(conn); }

void ZkConn::WaitWhileConnecting(std::chrono::milliseconds limit) {
  std::unique_lock lock(signal_->mu);
  signal_->changed.wait_for(lock, limit, [&] { return !StillConnecting(State()); });
}

std::expected<std::string, std::string> ZkConn::GetNode(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("Invalid Path"));
  if (!IsDisconnected(State())) return ReadData(conn, path);
  auto connstr = pool_.ConnStringOf(*this);
  if (!connstr) return std::unexpected(connstr.error());
  auto fresh = pool_.GetZkInstance(*connstr);
  if (!fresh) return std::unexpected(fresh.error());
  return ReadData((*fresh)->conn, path);
}

std::expected<std::vector<std::string>, std::string> ZkConn::ListChildren(const std::string& path) {
  if (path.empty()) return std::unexpected(std::string("Invalid Path"));
  if (!IsDisconnected(State())) return ReadChildren(conn, path);
  auto connstr = pool_.ConnStringOf(*this);
  if (!connstr) return std::unexpected(connstr.error());
  auto fresh = pool_.GetZkInstance(*connstr);
  if (!fresh) return std::unexpected(fresh.error());
  return ReadChildren((*fresh)->conn, path);
}

std::expected<WatchedChildren, std::string> ZkConn::ChildrenW(const std::string& path) {
  auto slot = std::make_shared<ZkWatch::Slot>();
  uint64_t id = 0;
  {
    auto& registry = Watches();
    std::lock_guard lock(registry.mu);
    id = registry.next_id++;
    registry.pending.emplace(id, slot);
  }
  // Registered before the call: the event may come before the call returns.
  std::unique_ptr<ZkWatch> watch(new ZkWatch(shared_from_this(), id, std::move(slot)));
  String_vector names{};
  const int rc =
      zoo_wget_children(conn, path.c_str(), ChildWatcher, reinterpret_cast<void*>(static_cast<uintptr_t>(id)), &names);
  if (rc != ZOK) return std::unexpected(std::string(zerror(rc)));
  return WatchedChildren{TakeNames(names), std::move(watch)};
}

// ---- the pool ---------------------------------------------------------------

std::expected<std::shared_ptr<ZkConn>, std::string> ZkConnPool::GetZkInstance(const std::string& connstr) {
  const auto usable = [&]() -> std::shared_ptr<ZkConn> {
    std::shared_ptr<ZkConn> pooled;
    {
      std::lock_guard lock(ZkConnPoolMu);
      if (const auto it = conns_.find(connstr); it != conns_.end()) pooled = it->second;
    }
    if (pooled && !Unusable(pooled->State())) return pooled;
    return nullptr;
  };
  if (auto pooled = usable()) return pooled;

  std::shared_ptr<std::mutex> opening;
  {
    std::lock_guard lock(ZkConnPoolMu);
    auto& slot = opening_[connstr];
    if (!slot) slot = std::make_shared<std::mutex>();
    opening = slot;
  }
  std::lock_guard open_lock(*opening);
  // Whoever held the lock before may have just opened one.
  if (auto pooled = usable()) return pooled;
  return OpenSession(connstr);
}

std::expected<std::string, std::string> ZkConnPool::ConnStringOf(const ZkConn& conn) const {
  std::lock_guard lock(ZkConnPoolMu);
  for (const auto& [connstr, pooled] : conns_) {
    if (pooled.get() == &conn) return connstr;
  }
  return std::unexpected(std::string("get connstr fail, conn is Invalid"));
}

size_t ZkConnPool::size() const {
  std::lock_guard lock(ZkConnPoolMu);
  return conns_.size();
}

std::expected<std::shared_ptr<ZkConn>, std::string> ZkConnPool::OpenSession(const std::string& connstr) {
  if (connstr.empty()) {
    log::ERRORF("connect zk server failed:connection string is empty");
    return std::unexpected(std::string("connection string is empty"));
  }
  const auto servers = SplitServers(connstr);
  const std::string list = fmt::format("[{}]", fmt::join(servers, " "));

  QuietClientLog();
  auto signal = std::make_shared<ZkConn::Signal>();
  zhandle_t* handle = nullptr;
  int init_errno = 0;
  {
    // The client's I/O and completion threads take this name.
    const base::ScopedThreadName name("zk-client");
    errno = 0;
    handle = zookeeper_init2(ClientHosts(servers).c_str(), SessionWatcher, static_cast<int>(kZkSessionTimeout.count()),
                             nullptr, signal.get(), 0, ClientLog);
    init_errno = errno;
  }
  if (handle == nullptr) {
    const std::string error = base::ErrnoText(init_errno);
    log::ERRORF("connect zk server[\"{}\"] failed:{}", list, error);
    return std::unexpected(error);
  }
  std::shared_ptr<ZkConn> conn(new ZkConn(*this, handle, std::move(signal)));

  for (int connecting = 0;; ++connecting) {
    const int state = conn->State();
    if (state == ZOO_CONNECTED_STATE) {
      std::shared_ptr<ZkConn> replaced;
      {
        std::lock_guard lock(ZkConnPoolMu);
        replaced = std::exchange(conns_[connstr], conn);
      }
      return conn;  // `replaced` is closed here, outside the mutex, unless still in use
    }
    if (!StillConnecting(state)) {
      const std::string error =
          fmt::format("connect zk server:[\"{}\"] failed, state [\"{}\"]", list, StateName(state));
      log::ERRORF("{}", error);
      return std::unexpected(error);
    }
    if (connecting == kConnectingReportsLimit - 1) {
      conn.reset();
      log::ERRORF("connect zk server:[\"{}\"] timeout 10s", list);
      return std::unexpected(fmt::format("connect zk server[\"{}\"] timeout 10s", list));
    }
    conn->WaitWhileConnecting(1s);
  }
}

// ---- names and server lists -------------------------------------------------

std::string_view StateName(int state) {
  if (IsDisconnected(state)) return "StateDisconnected";
  if (state == ZOO_CONNECTING_STATE || state == ZOO_ASSOCIATING_STATE) return "StateConnecting";
  if (state == ZOO_CONNECTED_STATE) return "StateConnected";
  if (state == ZOO_READONLY_STATE) return "StateConnectedReadOnly";
  if (state == ZOO_EXPIRED_SESSION_STATE) return "StateExpired";
  if (state == ZOO_AUTH_FAILED_STATE) return "StateAuthFailed";
  return kUnknownState;
}

std::vector<std::string> SplitServers(const std::string& connstr) {
  std::vector<std::string> servers;
  size_t start = 0;
  for (;;) {
    const size_t comma = connstr.find(',', start);
    servers.push_back(connstr.substr(start, comma - start));
    if (comma == std::string::npos) return servers;
    start = comma + 1;
  }
}

std::string ClientHosts(const std::vector<std::string>& servers) {
  std::string hosts;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i > 0) hosts += ',';
    hosts += servers[i];
    if (servers[i].find(':') == std::string::npos) {
      hosts += ':';
      hosts += kZkDefaultPort;
    }
  }
  return hosts;
}

}  // namespace agent::discovery

auto fmt::formatter<agent::discovery::ZkEvent>::format(const agent::discovery::ZkEvent& event,
                                                       fmt::format_context& ctx) const -> decltype(ctx.out()) {
  return fmt::format_to(ctx.out(), "{{{} {} {}}}", agent::discovery::EventName(event.type),
                        agent::discovery::StateName(event.state), event.path);
}
