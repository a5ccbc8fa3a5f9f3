#include "base/json.h"

#include <charconv>
#include <cmath>

namespace agent::base {

std::string FormatNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, plain ? std::chars_format::fixed : std::chars_format::scientific);
  if (ec != std::errc{}) return "null";
  std::string text(buf, end);
  if (!plain) {
    // to_chars pads the exponent to two digits ("1e-07"); keep the short form.
    auto e = text.find('e');
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0' && e + 3 < text.size()) {
      text.erase(e + 2, 1);
    }
  }
  return text;
}

namespace {

void Dump(const nlohmann::ordered_json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += nlohmann::ordered_json(key).dump();
        out += ':';
        Dump(item, out);
      }
      out += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        Dump(item, out);
      }
      out += ']';
      break;
    }
    case nlohmann::ordered_json::value_t::number_float: out += FormatNumber(value.get<double>()); break;
    default: out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); break;
  }
}

}  // namespace

std::string DumpJson(const nlohmann::ordered_json& value) {
  std::string out;
  Dump(value, out);
  return out;
}

}  // namespace agent::base
