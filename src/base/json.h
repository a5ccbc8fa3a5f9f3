// JSON text as the agent writes it.
//
// Numbers follow one rule everywhere: an integral double is written without
// a fraction (12, not 12.0), any other double as the shortest text that reads
// back to the same value, in plain decimal notation for magnitudes from 1e-6
// up to 1e21 and in exponent notation outside that range (1e-7, 1e+21).
// Object keys keep the order of the ordered_json they come from.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace agent::base {

// The text of one double under the rule above. NaN and infinities, which JSON
// cannot carry, are written as null.
std::string FormatNumber(double value);

// Compact JSON text of `value` with the number rule above.
std::string DumpJson(const nlohmann::ordered_json& value);

}  // namespace agent::base
