// JSON text as the agent writes it, and JSON text from outside as it reads it.
//
// Numbers follow one rule everywhere: an integral double is written without
// a fraction (12, not 12.0), any other double as the shortest text that reads
// back to the same value, in plain decimal notation for magnitudes from 1e-6
// up to 1e21 and in exponent notation outside that range (1e-7, 1e+21).
// Object keys keep the order of the ordered_json they come from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace agent::base {

// The text of one double under the rule above. NaN and infinities, which JSON
// cannot carry, are written as null.
std::string FormatNumber(double value);

// Compact JSON text of `value` with the number rule above.
std::string DumpJson(const nlohmann::ordered_json& value);

// Arrays and objects nested deeper than this are refused by ParseJson: no
// document the agent reads comes near it.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Reads JSON text that comes from outside (request bodies, spill lines) in
// time proportional to its length: object members are appended in the
// order written, duplicates included, without searching the members read
// before (ordered_json's own parser searches them for every key, which
// makes an object of n keys cost n squared). Such an object is for reading
// front to back, as the wire-form reader does, where a later duplicate
// wins; looking a key up in it costs a pass over its members. Malformed
// text, or nesting deeper than kMaxJsonDepth, gives a discarded value.
nlohmann::ordered_json ParseJson(std::string_view text);

}  // namespace agent::base
