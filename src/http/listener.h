// One HTTP listener: an address served through a Router.
//
// Every connection is served on a thread of its own, up to
// kMaxConnectionThreads at once (further connections wait for a thread to
// come free), so a large or slow request holds only its own connection while
// the other routes keep answering. A connection is closed after `idle`
// without a request, or when the peer sends nothing (or accepts nothing) for
// `stall` in the middle of a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <httplib.h>

#include "http/router.h"

namespace agent::http {

inline constexpr size_t kMaxConnectionThreads = 1024;

struct ListenerOptions {
  std::chrono::seconds idle{60};
  std::chrono::seconds stall{60};
};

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
  int port() const { return port_; }

  // Serves the bound address until Stop or a failure and tells why serving
  // ended.
  std::string Serve();
  // Whether Serve has started accepting.
  bool serving() const { return server_.is_running(); }
  // Ends serving; connections in progress are finished first. Call it once
  // serving() is true: a Stop before that is lost.
  void Stop();

 private:
  httplib::Server server_;
  std::string address_;
  int port_ = -1;
};

// "host:port" split at its last colon.
[[nodiscard]] std::expected<std::pair<std::string, int>, std::string> SplitHostPort(const std::string& address);

// The addresses of the local API: "ip:port" and "127.0.0.1:port", the second
// left out when "ip" itself names the loopback address (a second bind of the
// same address would fail).
std::vector<std::string> ApiAddresses(const std::string& ip, int64_t port);

}  // namespace agent::http
