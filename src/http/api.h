// The routes of the local API that look into the running agent.
//
//   GET /api              the route list
//   GET /api/config       the configuration record (the token's file, never the token)
//   GET /api/collect      the metric catalogue
//   GET /api/version      status, version and the build's commit
//   GET /api/stats        the statistics snapshot
//   GET /api/metrics      the gauge registry in the text exposition format
//   GET /api/reload       reloads the configuration file, answers "ok"
//   GET /api/cache        ?type=proc (CPU history) or ?type=disk (disk
//                         history); anything else "No this Map"
//   GET /debug/zk, /debug/transfer
//                         ?addr=... replaces "zk" or transfer.ns of the running
//                         configuration and answers the new value. These two
//                         change where the agent gets its servers from, so
//                         they answer only peers on the loopback address;
//                         any other peer gets 403.
#pragma once

#include <functional>
#include <memory>

#include <prometheus/registry.h>
#include <nlohmann/json.hpp>

#include "http/router.h"

namespace agent::http {

// What the routes read; each source is called at each request and must be
// safe to call from several connection threads at once.
struct ApiSources {
  std::function<nlohmann::ordered_json()> stats;
  std::shared_ptr<prometheus::Registry> registry;
  std::function<nlohmann::ordered_json()> proc_cache;
  std::function<nlohmann::ordered_json()> disk_cache;
  std::function<void()> reload;
};

// Adds the routes above (not the push, bare-metal or profiling routes).
void RegisterApi(Router& router, ApiSources sources);

// The route list GET /api answers, keys in byte order.
nlohmann::ordered_json RouteList();

// Whether a peer address ("127.0.0.1", "::1", "::ffff:127.0.0.1") is on the
// loopback network.
bool IsLoopbackPeer(const std::string& address);

}  // namespace agent::http
