#include "http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/parse.h"
#include "base/text.h"

namespace agent::http {
namespace {

constexpr char kLoopback[] = "127.0.0.1";

// A thread per connection, at most `max` at once; beyond that connections
// wait in order. shutdown() returns once every connection is done.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max) : max_(max) {}

  void enqueue(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (running_ == max_) {
      waiting_.push_back(std::move(task));
      return;
    }
    ++running_;
    std::thread([this, first = std::move(task)]() mutable { Run(std::move(first)); }).detach();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void Run(std::function<void()> task) {
    for (;;) {
      task();
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --running_;
        // Notified under the lock: shutdown() cannot return, and the queue
        // cannot go away, before this thread has let go of it.
        idle_.notify_all();
        return;
      }
      task = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  const size_t max_;
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;                         // guarded by mutex_
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
};

// Why `host`:`port` cannot be bound, found by trying it once more.
std::string BindError(const std::string& address, const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fmt::format("listen tcp: lookup {}: {}", host, base::LowerFirst(gai_strerror(rc)));
  }
  int error = 0;
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) {
    error = errno;
  } else {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) error = errno;
    close(fd);
  }
  freeaddrinfo(found);
  if (error == 0) return fmt::format("listen tcp {}: cannot listen", address);
  return fmt::format("listen tcp {}: bind: {}", address, base::LowerFirst(std::strerror(error)));
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr parsed{};
  return inet_pton(AF_INET, host.c_str(), &parsed) == 1 && parsed.s_addr == htonl(INADDR_LOOPBACK);
}

}  // namespace

std::expected<std::pair<std::string, int>, std::string> SplitHostPort(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(fmt::format("address {}: missing port in address", address));
  auto port = base::ParseNumber<int64_t>(std::string_view(address).substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) {
    return std::unexpected(fmt::format("address {}: invalid port", address));
  }
  return std::pair{address.substr(0, colon), static_cast<int>(*port)};
}

Listener::Listener(const Router& router, ListenerOptions options) {
  router.Install(server_);
  server_.new_task_queue = [] { return new ConnectionThreads(kMaxConnectionThreads); };
  server_.set_keep_alive_timeout(options.idle.count());
  server_.set_keep_alive_max_count(static_cast<size_t>(1) << 20);
  server_.set_read_timeout(options.stall.count());
  server_.set_write_timeout(options.stall.count());
  // Headers and body go out in separate writes: without this each answer
  // waits for the peer's delayed acknowledgement.
  server_.set_tcp_nodelay(true);
  // Address reuse for a quick restart, but no port sharing: a second agent
  // on the same port must fail to bind.
  server_.set_socket_options([](int sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
}

Listener::~Listener() { Stop(); }

std::expected<void, std::string> Listener::Bind(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return std::unexpected(fmt::format("listen tcp {}", split.error()));
  const auto& [host, port] = *split;
  address_ = address;
  if (port == 0) {
    port_ = server_.bind_to_any_port(host);
    if (port_ < 0) return std::unexpected(BindError(address, host, 0));
    return {};
  }
  if (!server_.bind_to_port(host, port)) return std::unexpected(BindError(address, host, port));
  port_ = port;
  return {};
}

std::string Listener::Serve() {
  if (server_.listen_after_bind()) return fmt::format("http: Server closed");
  return fmt::format("accept tcp {}: serving failed", address_);
}

void Listener::Stop() { server_.stop(); }

std::vector<std::string> ApiAddresses(const std::string& ip, int64_t port) {
  std::vector<std::string> addresses{fmt::format("{}:{}", ip, port)};
  if (!IsLoopback(ip)) addresses.push_back(fmt::format("{}:{}", kLoopback, port));
  return addresses;
}

}  // namespace agent::http
