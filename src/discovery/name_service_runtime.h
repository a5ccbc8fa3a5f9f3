// The agent's name service: the container, its first fetch at start-up and
// the periodic re-read.
//
// InitNameService binds the service keys to the paths configured now
// ("heartbeatns" -> heartbeat.ns, "transferns" -> transfer.ns and, when
// set, "transfergray" -> transfer.gray), fetches every key from the
// ensemble named by "zk" (three attempts each, in the caller: start-up waits
// for it), then starts the refresh task, which re-reads every key every 300
// seconds from the ensemble configured at that moment.
//
// The refresh task and the container's watch tasks end when the object is
// destroyed; the agent keeps it for the life of the process.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/ticker.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "discovery/zk_session.h"

namespace agent::discovery {

// Service key -> ZooKeeper path.
using ServiceKeys = std::map<std::string, std::string>;

inline constexpr std::chrono::seconds kNameRefreshPeriod{300};
inline constexpr std::chrono::milliseconds kFetchRetryPause{100};

// The keys of a configuration.
ServiceKeys ServiceKeysOf(const config::GlobalConfig& config);

// The first fetch: up to three attempts of FetchZkName per key, `timer`
// pausing 100 ms after each failed one. A key that fails all three stays
// absent.
void FetchNamesWithRetries(NameContainer& names, const std::string& connstr, const ServiceKeys& keys,
                           base::Timer& timer = base::RealTimer());

// One re-read of every key without watches and without retries.
void RefetchNames(NameContainer& names, const std::string& connstr, const ServiceKeys& keys);

class NameServiceRuntime {
 public:
  // Sessions come from `pool`; `timer` paces the retries and the refresh.
  explicit NameServiceRuntime(ZkConnPool& pool, base::Timer& timer = base::RealTimer(),
                              base::SteadyDuration refresh_period = kNameRefreshPeriod);
  ~NameServiceRuntime() = default;  // stops the refresh task, then the watch tasks
  NameServiceRuntime(const NameServiceRuntime&) = delete;
  NameServiceRuntime& operator=(const NameServiceRuntime&) = delete;

  // Start-up: the first fetch, then the refresh task. Reads
  // config::Current(). Call once.
  void InitNameService();

  // What the backend clients look servers up in.
  NameService* names() { return &container_; }
  NameContainer& container() { return container_; }

 private:
  base::Timer& timer_;
  const base::SteadyDuration refresh_period_;
  NameContainer container_;
  std::jthread refresh_;  // last: stopped before the container goes
};

}  // namespace agent::discovery
