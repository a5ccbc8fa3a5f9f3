// A shared_ptr that some threads replace while others read it.
//
// The lock is held only to copy or swap the pointer; the old value is released
// outside it. (libstdc++ 12's std::atomic<std::shared_ptr> unlocks after a load
// with relaxed order, so a store that follows is not ordered after that load's
// read of the pointer: a data race under the memory model.)
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace agent::base {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<T> next) { Exchange(std::move(next)); }

  // Returns the previous value.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    value_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace agent::base
