#include "http/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"
#include "http/pprof.h"
#include "log/console.h"
#include "log/log.h"

namespace agent::http {
namespace {

// Soft descriptor limits start at 1024 (systemd's default), too few for a
// few thousand waiting API clients; the hard limit is far higher. Children
// (the collectors' commands) inherit the raised limit, so it stops at a
// size that programs closing every descriptor up to it still do quickly.
constexpr rlim_t kDescriptorLimit = 65536;

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min(limit.rlim_max, kDescriptorLimit);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// A large request body, and what it is parsed into, is memory the agent
// needs for a moment. The allocator serves blocks of 128 KiB and more with
// a mapping of their own, given back when freed; but by default it raises
// that size to the largest block freed so far, after which such blocks come
// from the heap of the thread that asked, and stay there.
void KeepLargeBlocksMapped() { mallopt(M_MMAP_THRESHOLD, 128 << 10); }

}  // namespace

HttpServer::HttpServer(HttpServerParts parts)
    : push_(parts.transfer, parts.counters), bare_metal_(parts.transfer, parts.hbs, parts.counters.third_part_failed) {
  RegisterProfiling(router_);
  RegisterApi(router_, std::move(parts.api));
  push_.Register(router_);
  RegisterProfiling(bare_metal_router_);
  bare_metal_.Register(bare_metal_router_);
}

void HttpServer::Start() {
  const auto config = config::Current();
  if (!config->Http.Enabled) return;
  const int64_t port = config->Http.ListenPort;
  const std::string host_address = fmt::format("{}:{}", config->Ip, port);
  console::Printf("[INFO][http][StartHttp] http listening {} 127.0.0.1:{}", host_address, port);
  RaiseDescriptorLimit();
  KeepLargeBlocksMapped();

  for (const auto& address : ApiAddresses(config->Ip, port)) {
    auto listener = std::make_unique<Listener>(router_);
    if (auto bound = listener->Bind(address); !bound) console::Fatalf("[ERROR][http][StartHttp]  {}", bound.error());
    listeners_.push_back(std::move(listener));
  }
  tasks_.emplace_back([this, address = fmt::format("{}:{}", kBareMetalHost, port), host_address] {
    const std::string error = ServeBareMetal(bare_metal_router_, address);
    log::ERRORF("[http][StartHttp] listen address: {} for BareMetal failed, err: {}", host_address, error);
  });
  for (auto& listener : listeners_) {
    tasks_.emplace_back([&listener = *listener] { console::Fatalf("[ERROR][http][StartHttp]  {}", listener.Serve()); });
  }
}

}  // namespace agent::http
