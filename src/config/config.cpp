// Interim: only the published-record mechanics; the loader comes separately.
#include "config/config.h"

#include <atomic>
#include <mutex>

namespace agent::config {
namespace {

std::atomic<std::shared_ptr<const GlobalConfig>>& Slot() {
  static std::atomic<std::shared_ptr<const GlobalConfig>> slot{std::make_shared<const GlobalConfig>()};
  return slot;
}

std::mutex& WriterLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::shared_ptr<const GlobalConfig> Current() { return Slot().load(); }

void Publish(std::shared_ptr<const GlobalConfig> next) { Slot().store(std::move(next)); }

void Update(const std::function<void(GlobalConfig&)>& change) {
  std::lock_guard lock(WriterLock());
  auto copy = std::make_shared<GlobalConfig>(*Current());
  change(*copy);
  Publish(std::move(copy));
}

}  // namespace agent::config
