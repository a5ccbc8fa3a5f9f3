// The running kernel's release text, written once at start-up and read by
// the disk statistics sampler, which may already be running: a reader sees
// either the empty text or the complete release.
#pragma once

#include <memory>
#include <string>

#include "base/shared_slot.h"

namespace agent::host {

class KernelRelease {
 public:
  KernelRelease() = default;
  KernelRelease(const KernelRelease&) = delete;
  KernelRelease& operator=(const KernelRelease&) = delete;

  void Set(std::string release) { release_.Store(std::make_shared<const std::string>(std::move(release))); }

  // "" until Set.
  std::shared_ptr<const std::string> Get() const {
    auto release = release_.Load();
    return release ? release : std::make_shared<const std::string>();
  }

 private:
  base::SharedSlot<const std::string> release_;
};

}  // namespace agent::host
