#include "config/config.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace agent::config {
namespace {

// Function-local statics so that tasks started during static initialisation
// elsewhere still find a record.
std::atomic<std::shared_ptr<const GlobalConfig>>& Slot() {
  static std::atomic<std::shared_ptr<const GlobalConfig>> slot{std::make_shared<const GlobalConfig>()};
  return slot;
}

// Serialises Update() and Publish() so a copy-and-change never overwrites a
// record published between its copy and its swap.
std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::shared_ptr<const GlobalConfig> Current() { return Slot().load(std::memory_order_acquire); }

void Publish(std::shared_ptr<const GlobalConfig> next) {
  if (!next) next = std::make_shared<const GlobalConfig>();
  std::lock_guard lock(WriterMutex());
  Slot().store(std::move(next), std::memory_order_release);
}

void Update(const std::function<void(GlobalConfig&)>& change) {
  std::lock_guard lock(WriterMutex());
  auto copy = std::make_shared<GlobalConfig>(*Slot().load(std::memory_order_acquire));
  change(*copy);
  Slot().store(std::move(copy), std::memory_order_release);
}

}  // namespace agent::config
