// The fixture trees under tests/fixtures/ that tests of several folders read.
#pragma once

#include <string>

namespace agent::testing {

// A host's /proc and /sys, one tree per case (proc/<case>/proc/...).
inline const std::string kProcFixtures = AGENT_FIXTURES_DIR "/proc";
// A /proc with processes to find by name and command line.
inline const std::string kProcessesFixture = AGENT_FIXTURES_DIR "/proc/processes";
// Configuration files, good and broken.
inline const std::string kConfigFixtures = AGENT_FIXTURES_DIR "/config/";

}  // namespace agent::testing
