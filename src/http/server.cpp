#include "http/server.h"

#include <fmt/format.h>

#include "config/config.h"
#include "http/pprof.h"
#include "log/console.h"
#include "log/log.h"

namespace agent::http {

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
