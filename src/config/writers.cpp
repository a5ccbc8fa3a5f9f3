/*
 * Writes single configuration fields through Update, either as plain setters or only when the
 * stored number is below its minimum. The Ensure functions share one template that takes section
 * and field as member pointers, checks without writing first, then checks again inside Update.
 */
#include "config/writers.h"

#include <utility>

#include "config/config.h"

namespace agent::config {
namespace {

// Raises `section.field` to `fallback` when it is below `lowest`.
template <typename S>
int64_t EnsureAtLeast(S GlobalConfig::*section, int64_t S::*field, int64_t lowest, int64_t fallback) {
  // A usable value ends here and publishes no new record: with Net at 30 and `lowest` at 1 the
  // result is 30.
  if (int64_t value = (*Current()).*section.*field; value >= lowest) return value;
  int64_t in_effect = fallback;
  Update([&](GlobalConfig& config) {
    S& target = config.*section;
    // A reload or another writer may have set a usable value since the check.
    if (target.*field >= lowest) {
      // Hands back the other writer's value, so the caller works with the number readers see, not
      // with the fallback.
      in_effect = target.*field;
      return;
    }
    target.Present = true;
    target.*field = fallback;
  });
  return in_effect;
}

}  // namespace

void SetIp(std::string ip) {
  Update([&](GlobalConfig& config) { config.Ip = std::move(ip); });
}

void SetZk(std::string zk) {
  Update([&](GlobalConfig& config) { config.Zk = std::move(zk); });
}

void SetTransferNs(std::string ns) {
  Update([&](GlobalConfig& config) {
    config.Transfer.Present = true;
    config.Transfer.Ns = std::move(ns);
  });
}

int64_t EnsureNetInterval() {
  return EnsureAtLeast(&GlobalConfig::Interval, &IntervalConfig::Net, 1, kNetIntervalFallback);
}

int64_t EnsureAgentInterval() {
  return EnsureAtLeast(&GlobalConfig::Interval, &IntervalConfig::Agent, 1, kAgentIntervalFallback);
}

int64_t EnsureTransferInterval() {
  return EnsureAtLeast(&GlobalConfig::Transfer, &TransferConfig::Interval, 1, kTransferIntervalFallback);
}

int64_t EnsureLogRetention() {
  return EnsureAtLeast(&GlobalConfig::Log, &LogConfig::Logretention, kMinLogRetention, kMinLogRetention);
}

}  // namespace agent::config
