// One HTTP/1.1 listener: an address served through a Router.
//
// One thread (the caller of Serve) waits on every connection at once; the
// routes run on a fixed set of worker threads (kQuickWorkers for the quick
// lane, kSlowWorkers for the slow one, see router.h). So a listener costs
// 1 + kQuickWorkers + kSlowWorkers threads however many peers connect, and an
// idle or slow peer costs a socket and a small buffer, no thread.
//
// What a peer may send, and what happens beyond it:
//   - request line and headers: kMaxHeadBytes in all and kMaxHeaderFields
//     fields; beyond: 414 (a longer request line) or 431, and the
//     connection is closed;
//   - body: kMaxBodyBytes; a larger declared length is answered 413 at once,
//     before any of the body is read (a client that asked "Expect:
//     100-continue" never sends it), a chunked body 413 as soon as it passes
//     the limit; the connection is closed;
//   - bodies held by all requests of the listener at once: kBodyBudget; a
//     request whose body would pass it is answered 503 and closed;
//   - time: options.idle from the end of one answer (or the connect) to the
//     first byte of the next request, options.request from that byte to the
//     last of the body, options.write to take the answer; a peer that misses
//     one is disconnected;
//   - connections: at most ConnectionLimit() at once; further peers wait in
//     the accept backlog (kBacklog) until one closes.
// Requests are answered in order, one at a time per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"

namespace agent::http {

inline constexpr std::size_t kMaxHeadBytes = 64 << 10;
inline constexpr std::size_t kMaxHeaderFields = 100;
// The largest push a caller makes is about 10,000 values (some 300 bytes
// each as JSON); the transfer service takes no larger message either.
inline constexpr std::size_t kMaxBodyBytes = 4 << 20;
inline constexpr std::size_t kBodyBudget = 64 << 20;
inline constexpr int kBacklog = 4096;
inline constexpr std::size_t kMaxConnections = 4096;
inline constexpr int kQuickWorkers = 1;
inline constexpr int kSlowWorkers = 3;

struct ListenerOptions {
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  std::chrono::milliseconds request = std::chrono::seconds(30);
  std::chrono::milliseconds write = std::chrono::seconds(60);
};

// Connections one listener holds at once: kMaxConnections, or a quarter of
// the process's descriptor limit when that is lower, so that the listeners
// together cannot take every descriptor from the rest of the agent.
std::size_t ConnectionLimit();

class Listener {
 public:
  // `router` must outlive the listener.
  explicit Listener(const Router& router, ListenerOptions options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens `address` ("host:port"; port 0 picks a free one). The error reads
  // like "listen tcp 127.0.0.1:8800: bind: address already in use".
  [[nodiscard]] std::expected<void, std::string> Bind(const std::string& address);
  // The bound port.
  int port() const;

  // Serves the bound address on the calling thread until Stop or a failure
  // and tells why serving ended.
  std::string Serve();
  // Whether Serve has started.
  bool serving() const;
  // Ends serving: open connections are closed, routes still running finish
  // on their worker. Safe from any thread, before or during Serve.
  void Stop();

  class Impl;  // defined and used in listener.cpp only

 private:
  std::unique_ptr<Impl> impl_;
};

// "host:port" split at its last colon.
[[nodiscard]] std::expected<std::pair<std::string, int>, std::string> SplitHostPort(const std::string& address);

// The addresses of the local API: "ip:port" and "127.0.0.1:port", the second
// left out when "ip" itself names the loopback address (a second bind of the
// same address would fail).
std::vector<std::string> ApiAddresses(const std::string& ip, int64_t port);

}  // namespace agent::http
