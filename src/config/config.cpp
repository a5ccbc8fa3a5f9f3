#include "config/config.h"

#include <atomic>
#include <mutex>

namespace agent::config {
namespace {

std::atomic<std::shared_ptr<const GlobalConfig>>& Slot() {
  static auto* slot =
      new std::atomic<std::shared_ptr<const GlobalConfig>>(std::make_shared<const GlobalConfig>());
  return *slot;
}

// Serialises writers so that an in-place change never undoes another one.
std::mutex& WriterMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

std::shared_ptr<const GlobalConfig> Current() { return Slot().load(); }

void Publish(std::shared_ptr<const GlobalConfig> next) {
  if (!next) next = std::make_shared<const GlobalConfig>();
  std::lock_guard lock(WriterMutex());
  Slot().store(std::move(next));
}

void Update(const std::function<void(GlobalConfig&)>& change) {
  std::lock_guard lock(WriterMutex());
  auto copy = std::make_shared<GlobalConfig>(*Slot().load());
  change(*copy);
  Slot().store(std::move(copy));
}

}  // namespace agent::config
