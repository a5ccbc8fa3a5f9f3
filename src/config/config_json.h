// The JSON form of the configuration record, as "/api/config" serves it.
//
// Top-level keys and section keys come in a fixed order with fixed spellings
// (the plugin section is written as "Plugin"); an absent section or list is
// null. Numbers follow the agent's number rule (base/json.h).
#pragma once

#include <string>

#include "config/config.h"

namespace agent::config {

std::string ConfigJson(const GlobalConfig& config);

}  // namespace agent::config
