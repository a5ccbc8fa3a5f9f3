// The ways a system log is rotated under a follower: the name moved away,
// the file copied and truncated in place, the file deleted. Each leaves the
// name missing or empty; the test writes the new lines afterwards.
#pragma once

#include <filesystem>
#include <vector>

namespace agent::testing {

struct LogRotation {
  const char* name;
  void (*rotate)(const std::filesystem::path& log);
};

const std::vector<LogRotation>& LogRotations();

}  // namespace agent::testing
