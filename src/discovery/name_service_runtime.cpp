/*
 * Turns the configured service paths into a filled name container and keeps it current. Start-up
 * fetches each key in the calling thread, with retries and watches, and only then launches a
 * thread that re-reads the same keys at a fixed period. Both passes go key by key and log a
 * failure without stopping, so one bad path does not hold back the others.
 */
#include "discovery/name_service_runtime.h"

#include <exception>

#include "base/thread_name.h"
#include "log/log.h"

namespace agent::discovery {
namespace {

constexpr int kFetchAttempts = 3;

}  // namespace

ServiceKeys ServiceKeysOf(const config::GlobalConfig& config) {
  ServiceKeys keys{{"heartbeatns", config.Heartbeat.Ns}, {"transferns", config.Transfer.Ns}};
  // An empty gray path adds no key, so nothing is fetched for it and lookups of "transfergray"
  // report an error.
  if (!config.Transfer.Gray.empty()) keys["transfergray"] = config.Transfer.Gray;
  return keys;
}

void FetchNamesWithRetries(NameContainer& names, const std::string& connstr, const ServiceKeys& keys,
                           base::Timer& timer) {
  for (const auto& [key, path] : keys) {
    std::expected<void, std::string> fetched;
    for (int failed = 1; failed <= kFetchAttempts; ++failed) {
      fetched = names.FetchZkName(connstr, key, path);
      if (fetched) break;
      // The empty stop token means nothing can cut this pause short; three keys that fail every
      // attempt add 3 x 3 x 100 ms = 900 ms to start-up, besides the fetches themselves.
      timer.SleepFor({}, kFetchRetryPause);
      log::ERRORF("[update_names]fetch zkName err,  begin to retry, retry_times:{}, err :{}", failed, fetched.error());
    }
    if (!fetched) {
      log::ERRORF("[update_names]fetch zkName err,  zk_servers:{}, short_name:{}, full_name:{}, err:{}", connstr, key,
                  path, fetched.error());
    }
  }
  log::DEBUG("[update_names]name container info:", names.Info());
}

// A key that failed at start-up can still gain its servers here, but gets no watch, so later
// changes reach it only through the next pass.
void RefetchNames(NameContainer& names, const std::string& connstr, const ServiceKeys& keys) {
  for (const auto& [key, path] : keys) {
    if (auto fetched = names.FetchZkListName(connstr, key, path); !fetched) {
      log::ERRORF("[nameservice][updateNames]fetch node name error: {}, zk server: {}, short name: {}", fetched.error(),
                  connstr, key);
    }
  }
  log::DEBUG("[nameservice][updateNames] name container info:", names.Info());
}

NameServiceRuntime::NameServiceRuntime(ZkConnPool& pool, base::Timer& timer, base::SteadyDuration refresh_period)
    : timer_(timer), refresh_period_(refresh_period), container_(pool) {}

void NameServiceRuntime::InitNameService() {
  const auto config = config::Current();
  // The paths are bound now; later changes of them have no effect.
  ServiceKeys keys = ServiceKeysOf(*config);
  FetchNamesWithRetries(container_, config->Zk, keys, timer_);
  refresh_ = base::StartNamedThread("zk-refresh", [this, keys = std::move(keys)](std::stop_token stop) {
    // Sleeping comes first because the keys have just been fetched; a stop request ends the wait
    // and the loop.
    while (timer_.SleepFor(stop, refresh_period_)) {
      // An exception leaving the thread function would terminate the process; caught here, it
      // costs only the rest of this pass.
      try {
        // The ensemble is whatever "zk" says at this pass.
        RefetchNames(container_, config::Current()->Zk, keys);
      } catch (const std::exception& e) {
        log::ERRORF("[nameservice][updateNames] refresh failed: {}", e.what());
      }
    }
  });
}

}  // namespace agent::discovery
