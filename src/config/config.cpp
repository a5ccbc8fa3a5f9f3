#include "config/config.h"

#include <mutex>
#include <utility>

#include "base/shared_slot.h"

namespace agent::config {
namespace {

// Function-local statics so that tasks started during static initialisation
// elsewhere still find a record.
base::SharedSlot<const GlobalConfig>& Slot() {
  static base::SharedSlot<const GlobalConfig> slot{std::make_shared<const GlobalConfig>()};
  return slot;
}

// Serialises Update() and Publish() so a copy-and-change never overwrites a
// record published between its copy and its swap.
std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::shared_ptr<const GlobalConfig> Current() { return Slot().Load(); }

void Publish(std::shared_ptr<const GlobalConfig> next) {
  if (!next) next = std::make_shared<const GlobalConfig>();
  std::lock_guard lock(WriterMutex());
  Slot().Store(std::move(next));
}

void Update(const std::function<void(GlobalConfig&)>& change) {
  std::lock_guard lock(WriterMutex());
  auto copy = std::make_shared<GlobalConfig>(*Slot().Load());
  change(*copy);
  Slot().Store(std::move(copy));
}

}  // namespace agent::config
