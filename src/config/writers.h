// Run-time changes to single fields of the configuration record.
//
// Each writer copies the current record, changes one field and publishes the
// copy (see Update in config.h); readers see the old or the new record, never
// a mixture. Writing a field of an absent section makes that section present,
// so that the JSON form shows the value actually in effect.
#pragma once

#include <cstdint>
#include <string>

namespace agent::config {

inline constexpr int64_t kNetIntervalFallback = 60;
inline constexpr int64_t kAgentIntervalFallback = 10;
inline constexpr int64_t kTransferIntervalFallback = 60;
inline constexpr int64_t kMinLogRetention = 3600;

// "ip": the discovered address.
void SetIp(std::string ip);
// "zk" and transfer.ns, from the debug routes.
void SetZk(std::string zk);
void SetTransferNs(std::string ns);

// Fallbacks that the tasks reading these periods write back; each returns the
// value in effect afterwards.
int64_t EnsureNetInterval();       // interval.net <= 0 becomes 60
int64_t EnsureAgentInterval();     // interval.agent <= 0 becomes 10
int64_t EnsureTransferInterval();  // transfer.interval <= 0 becomes 60
int64_t EnsureLogRetention();      // log.logretention < 3600 becomes 3600

}  // namespace agent::config
