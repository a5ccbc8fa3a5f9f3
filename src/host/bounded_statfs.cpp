#include "host/bounded_statfs.h"

#include <condition_variable>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/thread_name.h"

namespace agent::host {

// What the workers share with the caller: the function and the mounts whose
// call overran and has not returned.
struct BoundedStatfs::Shared {
  explicit Shared(StatfsFn fn) : statfs(std::move(fn)) {}
  const StatfsFn statfs;
  mutable std::mutex mu;
  std::set<std::string, std::less<>> hanging;  // guarded by mu
};

// One worker thread taking one request at a time.
struct BoundedStatfs::Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> request;                         // guarded by mu
  std::optional<std::expected<FsStats, std::string>> result;  // guarded by mu
  bool abandoned = false;                                     // guarded by mu
  bool stop = false;                                          // guarded by mu

  static void Run(std::shared_ptr<Worker> self, std::shared_ptr<Shared> shared) {
    base::NameThisThread("statfs");
    std::unique_lock lock(self->mu);
    for (;;) {
      self->cv.wait(lock, [&] { return self->stop || self->request; });
      if (self->stop) return;
      const std::string path = std::move(*self->request);
      self->request.reset();
      lock.unlock();
      auto answer = shared->statfs(path);
      lock.lock();
      if (self->abandoned) {
        std::lock_guard hanging_lock(shared->mu);
        shared->hanging.erase(path);
        return;
      }
      self->result = std::move(answer);
      self->cv.notify_all();
    }
  }
};

BoundedStatfs::BoundedStatfs(std::chrono::milliseconds limit, StatfsFn statfs)
    : limit_(limit), shared_(std::make_shared<Shared>(std::move(statfs))) {}

BoundedStatfs::~BoundedStatfs() {
  std::lock_guard call_lock(call_mu_);
  if (!worker_) return;
  std::lock_guard lock(worker_->mu);
  worker_->stop = true;
  worker_->cv.notify_all();
}

std::expected<FsStats, std::string> BoundedStatfs::Call(const std::string& path) {
  std::lock_guard call_lock(call_mu_);
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->hanging.contains(path)) return std::unexpected(fmt::format("statfs {} is still hanging", path));
  }
  if (!worker_) {
    worker_ = std::make_shared<Worker>();
    std::thread(Worker::Run, worker_, shared_).detach();
  }
  std::unique_lock lock(worker_->mu);
  worker_->request = path;
  worker_->result.reset();
  worker_->cv.notify_all();
  if (worker_->cv.wait_for(lock, limit_, [&] { return worker_->result.has_value(); })) {
    auto answer = std::move(*worker_->result);
    worker_->result.reset();
    return answer;
  }
  // The worker is busy in this call: leave it to finish on its own and mark
  // the mount until it does.
  worker_->abandoned = true;
  {
    std::lock_guard hanging_lock(shared_->mu);
    shared_->hanging.insert(path);
  }
  lock.unlock();
  worker_.reset();
  return std::unexpected(fmt::format("statfs {} did not answer within {}ms", path, limit_.count()));
}

std::size_t BoundedStatfs::Hanging() const {
  std::lock_guard lock(shared_->mu);
  return shared_->hanging.size();
}

}  // namespace agent::host
