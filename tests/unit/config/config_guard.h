// Puts back the process-wide configuration record when a test that publishes
// its own record ends, so tests do not leak state into each other.
#pragma once

#include <memory>

#include "config/config.h"

namespace agent::config {

class ConfigGuard {
 public:
  ConfigGuard() : saved_(Current()) {}
  ~ConfigGuard() { Publish(saved_); }
  ConfigGuard(const ConfigGuard&) = delete;
  ConfigGuard& operator=(const ConfigGuard&) = delete;

 private:
  std::shared_ptr<const GlobalConfig> saved_;
};

}  // namespace agent::config
