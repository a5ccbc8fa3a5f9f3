// Random (version 4) UUIDs for session identifiers.
//
// Every call returns a fresh UUID in its canonical 36-character lower-case
// form, e.g. "f47ac10b-58cc-4372-a567-0e02b2c3d479". Thread-safe.
#pragma once

#include <string>

namespace agent::base {

std::string NewUuid();

}  // namespace agent::base
