// Size of the spill directory of undelivered batches.
#pragma once

#include <string>

namespace agent::collectors {

// Whole MiB (rounded down) under `dir` as du counts them; 0 when the
// directory does not exist or du's answer is not one number (du prints a
// line per subdirectory, and the spill directory has none).
double SpillVolumeMiB(const std::string& dir);

}  // namespace agent::collectors
