// Loading the configuration file into the process-wide record.
//
// `LoadConfig` reads and parses the file and publishes the record; every
// failure prints one line on the console log and ends the process with
// status 1, because the agent cannot run without a usable configuration.
// `ReadConfigFile` is the same work without the exit: it returns the record
// or the exact line that LoadConfig would print before stopping.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "config/config.h"

namespace agent::config {

[[nodiscard]] std::expected<std::shared_ptr<const GlobalConfig>, std::string> ReadConfigFile(const std::string& path);

// Loads `path`, remembers it as ConfigFile() and publishes the record; with
// `verbose`, prints a success line on the console log.
void LoadConfig(const std::string& path, bool verbose);

// The path of the last file LoadConfig was given ("" before the first load).
std::string ConfigFile();

// Loads ConfigFile() again (stopping the process if it has become unusable),
// logs the new log level and re-initialises the logger from the new "log"
// section.
void Reload();

}  // namespace agent::config
