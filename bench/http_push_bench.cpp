// Throughput of POST /api/update: batches of 100 values pushed over loopback
// through the push route to the backend stand-in, next to the same batches
// handed straight to the transfer client's Update. Both run against the same
// in-process stand-in, so the difference is the cost of the HTTP hop and the
// JSON reading. Figures are values per second.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "backend/grpc_cache.h"
#include "backend/transfer_client.h"
#include "backend/wire_forms.h"
#include "backend_sim.h"
#include "config/config.h"
#include "http/listener.h"
#include "http/push.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"

namespace {

using namespace agent;
constexpr int kBatch = 100;

std::vector<backend::MetricValue> Batch() {
  std::vector<backend::MetricValue> values;
  for (int i = 0; i < kBatch; ++i) {
    auto& v = values.emplace_back();
    v.set_metric("app.bench.value");
    v.set_endpoint("127.0.0.1");
    // Each value carries its own tag, k=v0 to k=v99, so a batch is 100 separate series at one
    // timestamp.
    v.set_tags("k=v" + std::to_string(i));
    v.set_value(i + 0.5);
    v.set_timestamp(1765800000);
    v.set_metrictype("gauge");
    v.set_frequency(60);
  }
  return values;
}

std::string BatchJson(const std::vector<backend::MetricValue>& values) {
  std::string out = "[";
  // Only the opening bracket is in `out` before the first value, so the size test puts commas
  // between values and none in front: two give [a,b], none give [].
  for (const auto& v : values) out += (out.size() > 1 ? "," : "") + backend::ToJsonText(v);
  return out + "]";
}

struct Setup {
  Setup() {
    for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) unsetenv(name);
    auto cfg = std::make_shared<config::GlobalConfig>();
    cfg->Ip = "127.0.0.1";
    cfg->Transfer.Addr = backend.address();
    cfg->Transfer.Timeout = 10;
    cfg->Log.Loglevel = "INFO";
    config::Publish(cfg);
    log::SetLogLevel("INFO");
  }
  // Members are built in this order before the constructor body runs, so the address is known when
  // the configuration is filled, and the client is destroyed before the pool, stats and gauges it
  // was given.
  sim::BackendSim backend;
  backend::GrpcCache pool{nullptr};
  metrics::Statistics stats;
  metrics::GaugeRegistry gauges;
  backend::TransferClient client{pool, nullptr, "0123456789", stats, gauges};
};

void BM_DirectUpdate(benchmark::State& state) {
  Setup s;
  const auto values = Batch();
  for (auto _ : state) {
    if (!s.client.Update(values, 0)) state.SkipWithError("Update failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Real time, because work done on other threads would be missing from this thread's CPU time.
BENCHMARK(BM_DirectUpdate)->UseRealTime()->MinTime(3);

void BM_HttpUpdate(benchmark::State& state) {
  Setup s;
  std::atomic<int64_t> failed{0}, gray_failed{0};
  http::PushRoutes routes(s.client, {failed, gray_failed});
  http::Router router;
  routes.Register(router);
  http::Listener listener(router);
  // Port 0 lets the system pick a free port. A failure returns before the thread starts, as
  // destroying a joinable thread would end the process.
  if (!listener.Bind("127.0.0.1:0")) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::thread serving([&] { listener.Serve(); });
  while (!listener.serving()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    // The inner scope closes the kept-alive connection before the listener is stopped.
    httplib::Client http("127.0.0.1", listener.port());
    http.set_keep_alive(true);
    http.set_tcp_nodelay(true);
    const std::string body = BatchJson(Batch());
    for (auto _ : state) {
      auto res = http.Post("/api/update", body, "application/json");
      if (!res || res->status != 200) state.SkipWithError("push failed");
    }
  }
  // Serve has to return before join can, and both must happen before the listener, router and
  // routes are destroyed.
  listener.Stop();
  serving.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HttpUpdate)->UseRealTime()->MinTime(3);

}  // namespace
