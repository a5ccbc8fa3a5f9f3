/*
 * Provides a fixed table of named rotation functions, built on first use and shared by later
 * callers, so that a test can loop over them.
 */
#include "support/log_rotation.h"

namespace agent::testing {

const std::vector<LogRotation>& LogRotations() {
  static const std::vector<LogRotation> kRotations = {
      {"rename", [](const std::filesystem::path& log) { std::filesystem::rename(log, log.string() + ".1"); }},
      {"copytruncate",
       [](const std::filesystem::path& log) {
         // The copy must come before the truncation, or the old lines would be lost.
         std::filesystem::copy_file(log, log.string() + ".1", std::filesystem::copy_options::overwrite_existing);
         std::filesystem::resize_file(log, 0);
       }},
      {"delete", [](const std::filesystem::path& log) { std::filesystem::remove(log); }},
  };
  return kRotations;
}

}  // namespace agent::testing
