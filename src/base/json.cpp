/*
 * Writes JSON values as compact text and reads JSON text into ordered values. Writing walks the
 * value recursively: containers are spelled out here, so that each double, however deep, goes
 * through FormatNumber, while other scalars are left to the library. Reading runs the library's
 * event parser, whose callbacks in AppendingBuilder attach each value to the innermost open
 * container; a callback that returns false ends the parse.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace agent::base {

std::string FormatNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  const double magnitude = std::fabs(value);
  // Zero is named apart because it lies below 1e-6 and would otherwise be written with an
  // exponent.
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, plain ? std::chars_format::fixed : std::chars_format::scientific);
  if (ec != std::errc{}) return "null";
  std::string text(buf, end);
  if (!plain) {
    // to_chars pads the exponent to two digits ("1e-07"); keep the short form.
    auto e = text.find('e');
    // The digit after the exponent's sign is dropped only if it is a 0 with another digit behind
    // it: "1e-07" becomes "1e-7", while "1e+21" stays.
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
        // Going through a JSON string value gives the key its quotes and escapes.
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
    // Invalid UTF-8 in a string value is written as the replacement character; the library's
    // default handler would throw.
    default: out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); break;
  }
}

// Builds an ordered_json from the parser's events, appending each member to
// its object (the vector under ordered_json's map) and refusing nesting
// beyond kMaxJsonDepth.
class AppendingBuilder {
 public:
  using Json = nlohmann::ordered_json;
  using Members = std::vector<std::pair<const std::string, Json>>;

  explicit AppendingBuilder(Json& root) : root_(root) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool value) { return Add(value); }
  bool number_integer(Json::number_integer_t value) { return Add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return Add(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return Add(value); }
  bool string(Json::string_t& value) { return Add(std::move(value)); }
  bool binary(Json::binary_t&) { return false; }  // never produced by the JSON reader
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(Json::string_t& key) {
    // Held until the value arrives. Place uses it up as soon as a nested container opens, so the
    // keys inside that container can overwrite it.
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Puts `value` into the innermost open container, or makes it the root.
  // Open containers are never appended to while a child is open, so the
  // pointers on the stack stay valid.
  Json* Place(Json value) {
    if (open_.empty()) {
      // Reached by the outermost value only, be it a scalar or a container.
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // Appending through the vector base avoids the search for an equal key that ordered_map's own
    // emplace makes, so duplicates stay and the cost per member does not grow with the object.
    auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }
  bool Add(Json value) {
    Place(std::move(value));
    return true;
  }
  bool Open(Json container) {
    // The new container is not counted yet: with 63 open the 64th is accepted, with 64 open the
    // next is refused.
    if (open_.size() >= kMaxJsonDepth) return false;
    open_.push_back(Place(std::move(container)));
    return true;
  }
  bool Close() {
    // The parser reports an end only after the matching start, so the stack is not empty here.
    open_.pop_back();
    return true;
  }

  Json& root_;
  // The path from the root to the innermost open container, which is last.
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace

nlohmann::ordered_json ParseJson(std::string_view text) {
  nlohmann::ordered_json root;
  AppendingBuilder builder(root);
  if (!nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder)) {
    // Whatever was built before the failure is dropped with root, so a caller cannot take a
    // partial document for a whole one.
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  return root;
}

std::string DumpJson(const nlohmann::ordered_json& value) {
  std::string out;
  Dump(value, out);
  return out;
}

}  // namespace agent::base
