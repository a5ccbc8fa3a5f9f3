// A bounded first-in first-out queue shared between threads.
//
// Producers wait while the queue is full, so nothing is ever dropped for lack
// of room; consumers wait while it is empty. Closing wakes everyone: later
// pushes are refused, but the items already queued can still be taken, which
// lets a consumer drain the queue before it finishes.
//
// Items may be handed over one at a time (Push, Pop) or in runs (PushAll,
// WaitForItem + TakeUpTo): a run costs one lock and one wake-up, however
// many items it holds. A waiter is woken once the lock is released, so that
// it does not wake only to block again on the lock its waker still holds.
//
// What holds the queued items is the Store: by default a deque of them. A
// store of another form (one that keeps the items encoded, say) provides the
// same members as DequeStore; Pop and TryPop need PopFront only.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>
#include <vector>

namespace agent::base {

// The items of a BlockingQueue, oldest first, as they were pushed.
template <typename T>
class DequeStore {
 public:
  using Taken = std::vector<T>;  // what TakeUpTo fills

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void Push(T&& item) { items_.push_back(std::move(item)); }
  // Moves `items` in, in order.
  void Append(std::span<T> items) {
    items_.insert(items_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  // Moves the `n` oldest items to the end of `out`.
  void TakeFront(std::size_t n, Taken& out) {
    const auto end = items_.begin() + static_cast<std::ptrdiff_t>(n);
    out.insert(out.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(end));
    items_.erase(items_.begin(), end);
  }
  T PopFront() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::deque<T> items_;
};

template <typename T, typename Store = DequeStore<T>>
class BlockingQueue {
 public:
  explicit BlockingQueue(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Waits while the queue is full. Returns false (and drops `item`) once the
  // queue is closed.
  bool Push(T item) {
    std::unique_lock lock(mu_);
    if (!closed_ && items_.size() >= capacity_) {
      ++blocked_;
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      --blocked_;
    }
    if (closed_) return false;
    items_.Push(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // Queues `items` in order (DequeStore moves them out; another store may
  // leave them be). Whenever the queue is full it waits for room, so a run
  // longer than the room goes in piece by piece; `enter` is called on each
  // piece, under the queue's lock, just before the piece is queued. Returns
  // false once the queue is closed; the items not queued by then are dropped.
  template <typename Enter>
  bool PushAll(std::span<T> items, Enter&& enter) {
    std::unique_lock lock(mu_);
    while (!items.empty()) {
      if (!closed_ && items_.size() >= capacity_) {
        blocked_ += items.size();
        not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        blocked_ -= items.size();
      }
      if (closed_) return false;
      const auto piece = items.first(std::min(items.size(), capacity_ - items_.size()));
      enter(piece);
      items_.Append(piece);
      items = items.subspan(piece.size());
      // Before waiting for room the consumer must hear of this piece; the
      // last piece's wake-up waits for the unlock.
      if (!items.empty()) not_empty_.notify_one();
    }
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }
  bool PushAll(std::span<T> items) {
    return PushAll(items, [](std::span<T>) {});
  }

  // Waits until an item is queued. False once the queue is closed and empty,
  // or when `stop` is requested while it is empty.
  bool WaitForItem(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    return !items_.empty();
  }

  // Moves up to `max` queued items, oldest first, to the end of `out`,
  // without waiting. Returns Waiting() as it is right after the take.
  std::size_t TakeUpTo(typename Store::Taken& out, std::size_t max) {
    std::unique_lock lock(mu_);
    const std::size_t n = std::min(max, items_.size());
    if (n > 0) items_.TakeFront(n, out);
    const std::size_t waiting = items_.size() + blocked_;
    const bool wake = n > 0 && blocked_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_all();  // the room may serve several producers
    return waiting;
  }

  // Waits for an item. Returns nullopt once the queue is closed and empty,
  // or when `stop` is requested while it is empty.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = items_.PopFront();
    not_full_.notify_one();
    return item;
  }

  // An item if one is queued, without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = items_.PopFront();
    not_full_.notify_one();
    return item;
  }

  // Items waiting to be taken: those queued plus those of producers blocked
  // on a full queue. Right after a take from a full queue that a producer is
  // blocked on, this is still at least the capacity: the freed slot already
  // belongs to that producer.
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return items_.size() + blocked_;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_, blocked_ and closed_
  std::condition_variable not_full_;
  std::condition_variable_any not_empty_;  // also woken by a stop request
  Store items_;
  std::size_t blocked_ = 0;  // items of producers waiting for room
  bool closed_ = false;
};

}  // namespace agent::base
