// A configuration file for running the real agent binary in a test, with its
// log directory inside a temporary directory.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace agent::testing {

// A complete configuration that keeps the agent on loopback and its files in
// `dir`; tests change single keys before writing it.
nlohmann::json BaseAgentConfig(const TempDir& dir);

// Writes `config` as dir/cfg.json and returns the path.
std::string WriteAgentConfig(const TempDir& dir, const nlohmann::json& config);

// All log files the agent wrote under dir/log (BaseAgentConfig's), concatenated.
std::string AllLogFiles(const TempDir& dir);

// Path of the built agent binary.
std::string AgentBinary();

}  // namespace agent::testing
