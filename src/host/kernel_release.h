// The running kernel's release text, written once at start-up and read by
// the disk statistics sampler, which may already be running: a reader sees
// either the empty text or the complete release.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace agent::host {

class KernelRelease {
 public:
  KernelRelease() = default;
  KernelRelease(const KernelRelease&) = delete;
  KernelRelease& operator=(const KernelRelease&) = delete;

  void Set(std::string release) { release_.store(std::make_shared<const std::string>(std::move(release))); }

  // "" until Set.
  std::shared_ptr<const std::string> Get() const {
    auto release = release_.load();
    return release ? release : std::make_shared<const std::string>();
  }

 private:
  std::atomic<std::shared_ptr<const std::string>> release_;
};

}  // namespace agent::host
