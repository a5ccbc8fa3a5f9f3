/*
 * Turns a configuration record into JSON text by walking the shared key list and converting each
 * field by its type, descending into sections.
 */
#include "config/config_json.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/fields.h"

namespace agent::config {
namespace {

using Json = nlohmann::ordered_json;

Json ToJson(const std::string& value) { return value; }
Json ToJson(bool value) { return value; }
Json ToJson(int64_t value) { return value; }
Json ToJson(int32_t value) { return value; }
Json ToJson(double value) { return value; }
// An empty list is written as [], which keeps it apart from an absent one.
Json ToJson(const StringList& list) { return list ? Json(*list) : Json(nullptr); }
// Declared ahead because FieldsToJson and this overload call each other.
template <fields::Section S>
Json ToJson(const S& section);

template <typename R>
Json FieldsToJson(const R& record) {
  Json object = Json::object();
  fields::VisitFields(record,
                      [&](std::string_view key, const auto& field) { object[std::string(key)] = ToJson(field); });
  return object;
}

template <fields::Section S>
Json ToJson(const S& section) {
  return section.Present ? FieldsToJson(section) : Json(nullptr);
}

}  // namespace

std::string ConfigJson(const GlobalConfig& config) { return base::DumpJson(FieldsToJson(config)); }

}  // namespace agent::config
