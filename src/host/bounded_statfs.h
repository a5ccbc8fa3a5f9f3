// statfs with a time limit.
//
// A mount whose server has gone away (NFS, FUSE) can block statfs for
// minutes. Each call runs on a worker thread and the caller waits at most
// `limit`; a call that overruns is abandoned to its worker, the mount is
// marked hanging until that call returns, and calls for a hanging mount fail
// at once, so no more threads pile up behind a dead server. The next call
// for another mount gets a fresh worker.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/filesystem.h"

namespace agent::host {

class BoundedStatfs {
 public:
  using StatfsFn = std::function<std::expected<FsStats, std::string>(const std::string& path)>;

  explicit BoundedStatfs(std::chrono::milliseconds limit, StatfsFn statfs = Statfs);
  ~BoundedStatfs();  // an abandoned call keeps its worker until it returns
  BoundedStatfs(const BoundedStatfs&) = delete;
  BoundedStatfs& operator=(const BoundedStatfs&) = delete;

  // The statistics of `path`, or "statfs <path> did not answer within <n>ms"
  // / "statfs <path> is still hanging" / the error of the call.
  [[nodiscard]] std::expected<FsStats, std::string> Call(const std::string& path);

  // The number of mounts whose abandoned call has not returned yet.
  std::size_t Hanging() const;

 private:
  struct Shared;
  struct Worker;

  const std::chrono::milliseconds limit_;
  const std::shared_ptr<Shared> shared_;
  std::mutex call_mu_;              // one call at a time
  std::shared_ptr<Worker> worker_;  // guarded by call_mu_; null until needed
};

}  // namespace agent::host
