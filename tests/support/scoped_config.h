// Publishes a configuration for the length of a test and puts the previous
// one back afterwards.
#pragma once

#include <functional>
#include <memory>

#include "config/config.h"

namespace agent::testing {

class ScopedConfig {
 public:
  explicit ScopedConfig(const std::function<void(config::GlobalConfig&)>& fill) : saved_(config::Current()) {
    auto next = std::make_shared<config::GlobalConfig>();
    fill(*next);
    config::Publish(std::move(next));
  }
  ~ScopedConfig() { config::Publish(saved_); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

 private:
  std::shared_ptr<const config::GlobalConfig> saved_;
};

}  // namespace agent::testing
