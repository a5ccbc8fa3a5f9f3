/*
 * Converts protobuf messages to JSON and back through descriptors and reflection, so one pair of
 * routines serves any message type, and builds the text that goes into log lines. Writing starts
 * at ToJson, which walks the fields and calls ElementToJson for each value; that calls ToJson
 * again for nested messages. Reading passes through ReadDocument, then ReadMessage, ReadField and
 * ReadElement, which recurses into ReadMessage; an error stops the walk and ReadDocument clears
 * whatever was filled in so far. The log forms at the end read named accessors instead and apply
 * no zero-value filter. Nothing is shared between calls except the caller's message.
 */
#include "backend/wire_forms.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "base/json.h"
#include "base/text.h"

namespace agent::backend {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The descriptor keeps fields in declaration order; the forms want number order.
std::vector<const FieldDescriptor*> FieldsByNumber(const Descriptor& descriptor) {
  std::vector<const FieldDescriptor*> fields;
  fields.reserve(static_cast<std::size_t>(descriptor.field_count()));
  for (int i = 0; i < descriptor.field_count(); ++i) fields.push_back(descriptor.field(i));
  // Field numbers are unique within a message, so this order is complete and does not depend on
  // how the declarations are arranged.
  std::ranges::sort(fields, {}, &FieldDescriptor::number);
  return fields;
}

// ---- writing ----

nlohmann::ordered_json ElementToJson(const Message& message, const FieldDescriptor& field, int index) {
  const Reflection& r = *message.GetReflection();
  // Reflection has separate accessors for repeated and singular fields and must not be called with
  // the wrong kind. For a singular field the index is ignored, and ToJson passes 0.
  const bool rep = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r.GetRepeatedInt32(message, &field, index) : r.GetInt32(message, &field);
    case FieldDescriptor::CPPTYPE_INT64:
      return rep ? r.GetRepeatedInt64(message, &field, index) : r.GetInt64(message, &field);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r.GetRepeatedUInt32(message, &field, index) : r.GetUInt32(message, &field);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r.GetRepeatedUInt64(message, &field, index) : r.GetUInt64(message, &field);
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return rep ? r.GetRepeatedDouble(message, &field, index) : r.GetDouble(message, &field);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return rep ? r.GetRepeatedFloat(message, &field, index) : r.GetFloat(message, &field);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r.GetRepeatedBool(message, &field, index) : r.GetBool(message, &field);
    case FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written as their number, not their name, which is also the form ReadElement
      // accepts.
      return rep ? r.GetRepeatedEnumValue(message, &field, index) : r.GetEnumValue(message, &field);
    case FieldDescriptor::CPPTYPE_STRING:
      return rep ? r.GetRepeatedString(message, &field, index) : r.GetString(message, &field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Recursion happens here: a nested message gets the same field order and the same omission
      // of zero values as the outer one.
      return ToJson(rep ? r.GetRepeatedMessage(message, &field, index) : r.GetMessage(message, &field));
  }
  // The cases cover every CppType, so no valid descriptor gets this far.
  return nullptr;
}

// Zero values are left out of the JSON form. Checked on the value itself, so
// that a negative zero counts as zero too.
bool IsZero(const nlohmann::ordered_json& value) {
  // Only singular scalars are tested with this. ToJson drops lists by their size and nested
  // messages by their presence, so arrays and objects fall to the default. NaN compares unequal to
  // 0 and is therefore kept.
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>() == 0;
    case nlohmann::ordered_json::value_t::number_integer:
    // An unsigned value beyond int64 wraps to a negative number here, never to 0, so it is still
    // seen as nonzero.
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<int64_t>() == 0;
    case nlohmann::ordered_json::value_t::boolean: return !value.get<bool>();
    case nlohmann::ordered_json::value_t::string: return value.get_ref<const std::string&>().empty();
    default: return false;
  }
}

// ---- reading ----

const char* JsonTypeName(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float: return "number";
    default: return value.type_name();
  }
}

// Names the field by its full name and declared protobuf type, for example "cannot decode JSON
// string into field ... of type int64" when "5" is given for an int64. For a repeated field the
// type named is that of one element, even when the fault is that the value is not an array.
std::string TypeError(const nlohmann::ordered_json& value, const FieldDescriptor& field) {
  return fmt::format("cannot decode JSON {} into field {} of type {}", JsonTypeName(value), field.full_name(),
                     field.type_name());
}

// An integer in [lo, hi]: integral numbers only (a fraction is a type error,
// as is a value that does not fit).
std::optional<int64_t> SignedInRange(const nlohmann::ordered_json& value, int64_t lo, int64_t hi) {
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // values, and reading 2^63 or more as int64 would wrap. Both callers pass a negative lo and a
  // positive hi, so only the upper bound matters here: 3000000000 for an int32 exceeds 2147483647
  // and gives no value.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v < lo || v > hi) return std::nullopt;
    return v;
  }
  if (value.is_number_float()) {
    // An exponent or a decimal point makes a number a float even when it is integral: 1e3 arrives
    // as 1000.0 and yields 1000, while 2.5 truncates to 2, differs and is refused. NaN differs
    // from itself and infinity fails the upper bound.
    const double d = value.get<double>();
    // 2^63 is the first double beyond int64; the bounds below are exact doubles.
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    // The cast is defined only because the range was checked first; converting a double outside
    // int64 is undefined behaviour. The narrower limits of an int32 field are applied afterwards,
    // on the exact integer.
    const auto v = static_cast<int64_t>(d);
    if (v < lo || v > hi) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// The counterpart of SignedInRange for unsigned fields; the lower bound is fixed at 0.
std::optional<uint64_t> UnsignedInRange(const nlohmann::ordered_json& value, uint64_t hi) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > hi) return std::nullopt;
    return v;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    // The sign is tested before the cast, since -1 would otherwise become 18446744073709551615 and
    // pass for a uint64 field. Non-negative signed values do occur: a JSON value built from a C++
    // int, like the 0 that ReadField makes, is stored as signed.
    if (v < 0 || static_cast<uint64_t>(v) > hi) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound is 2^64 itself with >=, because the largest uint64 has no exact double and would
    // round up to it. A negative zero is not below 0 and converts to 0.
    if (std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    const auto v = static_cast<uint64_t>(d);
    if (v > hi) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Declared ahead because ReadElement and ReadMessage call each other when messages nest.
std::expected<void, std::string> ReadMessage(const nlohmann::ordered_json& value, Message& message);

// Sets one value of `field` (appending when it is repeated) from `value`,
// which is not null.
std::expected<void, std::string> ReadElement(const nlohmann::ordered_json& value, const FieldDescriptor& field,
                                             Message& message) {
  const Reflection& r = *message.GetReflection();
  const bool rep = field.is_repeated();
  auto fail = [&] { return std::unexpected(TypeError(value, field)); };
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Enums share the int32 range check; the number is not compared with the values the enum
      // declares.
      auto v = SignedInRange(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      if (!v) return fail();
      const auto n = static_cast<int32_t>(*v);
      if (field.cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
        rep ? r.AddEnumValue(&message, &field, n) : r.SetEnumValue(&message, &field, n);
      } else {
        rep ? r.AddInt32(&message, &field, n) : r.SetInt32(&message, &field, n);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = SignedInRange(value, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!v) return fail();
      rep ? r.AddInt64(&message, &field, *v) : r.SetInt64(&message, &field, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = UnsignedInRange(value, std::numeric_limits<uint32_t>::max());
      if (!v) return fail();
      const auto n = static_cast<uint32_t>(*v);
      rep ? r.AddUInt32(&message, &field, n) : r.SetUInt32(&message, &field, n);
      return {};
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = UnsignedInRange(value, std::numeric_limits<uint64_t>::max());
      if (!v) return fail();
      rep ? r.AddUInt64(&message, &field, *v) : r.SetUInt64(&message, &field, *v);
      return {};
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      // Integers are accepted as well as fractions, so 3 reads as 3.0.
      if (!value.is_number()) return fail();
      const auto d = value.get<double>();
      if (field.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT) {
        const auto f = static_cast<float>(d);
        rep ? r.AddFloat(&message, &field, f) : r.SetFloat(&message, &field, f);
      } else {
        rep ? r.AddDouble(&message, &field, d) : r.SetDouble(&message, &field, d);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      if (!value.is_boolean()) return fail();
      rep ? r.AddBool(&message, &field, value.get<bool>()) : r.SetBool(&message, &field, value.get<bool>());
      return {};
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!value.is_string()) return fail();
      rep ? r.AddString(&message, &field, value.get<std::string>())
          : r.SetString(&message, &field, value.get<std::string>());
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!value.is_object()) return fail();
      // The element is attached to its parent before its content is read, so a failure inside
      // leaves it half filled until ReadDocument clears the whole message.
      Message* nested = rep ? r.AddMessage(&message, &field) : r.MutableMessage(&message, &field);
      return ReadMessage(value, *nested);
    }
  }
  return fail();
}

std::expected<void, std::string> ReadField(const nlohmann::ordered_json& value, const FieldDescriptor& field,
                                           Message& message) {
  // An array given for a singular field is refused in ReadElement, where no case accepts one.
  if (!field.is_repeated()) return ReadElement(value, field, message);
  if (!value.is_array()) return std::unexpected(TypeError(value, field));
  for (const auto& item : value) {
    if (item.is_null()) {
      // A null element still takes its place in the list, as a zero value.
      if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        message.GetReflection()->AddMessage(&message, &field);
        continue;
      }
      // The zero goes through ReadElement like a written value, so the field's type picks the
      // setter. A plain 0 suits the integer, enum and floating-point types: [1, null, 3] reads as
      // 1, 0, 3.
      const nlohmann::ordered_json zero =
          field.cpp_type() == FieldDescriptor::CPPTYPE_STRING ? nlohmann::ordered_json("")
          : field.cpp_type() == FieldDescriptor::CPPTYPE_BOOL ? nlohmann::ordered_json(false)
                                                              : nlohmann::ordered_json(0);
      if (auto ok = ReadElement(zero, field, message); !ok) return ok;
      continue;
    }
    if (auto ok = ReadElement(item, field, message); !ok) return ok;
  }
  return {};
}

// The field a key names: an exact match first, then one that differs only in
// letter case.
const FieldDescriptor* FindField(const Descriptor& descriptor, const std::string& key) {
  if (const FieldDescriptor* exact = descriptor.FindFieldByName(key)) return exact;
  // The fallback scans in declaration order, so if several fields differ from the key only in
  // case, the first declared is taken.
  for (int i = 0; i < descriptor.field_count(); ++i) {
    if (base::EqualsIgnoringCase(descriptor.field(i)->name(), key)) return descriptor.field(i);
  }
  return nullptr;
}

std::expected<void, std::string> ReadMessage(const nlohmann::ordered_json& value, Message& message) {
  // Null and non-object values can reach this point only as the whole document: ReadElement
  // insists on an object before it recurses.
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return std::unexpected(fmt::format("cannot decode JSON {} into message {}", JsonTypeName(value),
                                       message.GetDescriptor()->full_name()));
  }
  const Descriptor& descriptor = *message.GetDescriptor();
  for (const auto& [key, item] : value.items()) {
    const FieldDescriptor* field = FindField(descriptor, key);
    // Unknown keys are ignored and null leaves the field as it is; a later key
    // for the same field replaces an earlier one, lists included.
    if (field == nullptr || item.is_null()) continue;
    // Without the clear, ReadElement would append to the earlier list and MutableMessage would
    // merge into the earlier nested message. With it, a list given as [1,2] and then under a
    // second spelling as [3] ends as [3], not [1,2,3].
    message.GetReflection()->ClearField(&message, field);
    if (auto ok = ReadField(item, *field, message); !ok) return ok;
  }
  return {};
}

std::expected<void, std::string> ReadDocument(const nlohmann::ordered_json& value, Message& message) {
  // Keys missing from the document do not touch their fields, so a reused message would keep old
  // values if it were not emptied first.
  message.Clear();
  auto ok = ReadMessage(value, message);
  if (!ok) message.Clear();
  return ok;
}

}  // namespace

// ordered_json keeps insertion order, so visiting the fields by number is what fixes the key order
// in the output.
nlohmann::ordered_json ToJson(const Message& message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const Reflection& r = *message.GetReflection();
  for (const FieldDescriptor* field : FieldsByNumber(*message.GetDescriptor())) {
    if (field->is_repeated()) {
      const int size = r.FieldSize(message, field);
      if (size == 0) continue;
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      // Elements are not filtered for zero: dropping one would shift those after it, so a list 0,
      // 5 is written as [0,5].
      for (int i = 0; i < size; ++i) list.push_back(ElementToJson(message, *field, i));
      out[field->name()] = std::move(list);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Presence decides here, not content: a nested message that is set but holds only zero
      // values is written as an empty object.
      if (r.HasField(message, field)) out[field->name()] = ElementToJson(message, *field, 0);
    } else {
      auto value = ElementToJson(message, *field, 0);
      if (!IsZero(value)) out[field->name()] = std::move(value);
    }
  }
  return out;
}

std::string ToJsonText(const Message& message) { return base::DumpJson(ToJson(message)); }

std::expected<void, std::string> FromJsonText(std::string_view text, Message& message) {
  // In the order written, so that of two keys naming the same field the
  // later one wins.
  const auto value = base::ParseJson(text);
  // This path returns before ReadDocument, so it must clear the message itself to leave the same
  // state as any other failure.
  if (value.is_discarded()) {
    message.Clear();
    return std::unexpected(std::string("invalid JSON"));
  }
  return ReadDocument(value, message);
}

// Copies the document into the ordered type so that one reader serves both. The copy inherits the
// sorted order, so of two keys naming the same field the later in byte order wins: "ip" beats
// "Ip", whichever was written first.
std::expected<void, std::string> FromJson(const nlohmann::json& value, Message& message) {
  return ReadDocument(nlohmann::ordered_json(value), message);
}

std::expected<void, std::string> FromJson(const nlohmann::ordered_json& value, Message& message) {
  return ReadDocument(value, message);
}

std::string ToLogText(const Message& message) {
  // The token is a credential: it stays out of the log.
  std::unique_ptr<Message> copy;
  const Message* shown = &message;
  if (const FieldDescriptor* token = message.GetDescriptor()->FindFieldByName("Token")) {
    // The caller's message is const, so the field is cleared in a copy of the same concrete type.
    // Messages without such a field are printed directly and skip the cost of copying.
    copy.reset(message.New());
    copy->CopyFrom(message);
    copy->GetReflection()->ClearField(copy.get(), token);
    shown = copy.get();
  }
  google::protobuf::TextFormat::Printer printer;
  // Single-line mode separates fields with spaces and can leave one at the end, which the loop
  // below trims.
  printer.SetSingleLineMode(true);
  // Keeps valid UTF-8 text readable in the log instead of turning its bytes into octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(*shown, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

namespace {

// A template because the two response types are separate generated classes that merely have
// accessors of the same names.
template <typename Response>
std::string ResponseLogJson(const Response& response) {
  nlohmann::ordered_json out;
  out["Total"] = response.total();
  out["Invalid"] = response.invalid();
  out["Latency"] = response.latency();
  out["Message"] = response.message();
  out["SessionId"] = response.sessionid();
  return base::DumpJson(out);
}

}  // namespace

std::string TransferResponseLogJson(const tellurix3::TransferResponse& response) { return ResponseLogJson(response); }

std::string TransferResponseLogJson(const tellurix3::TransferStringResponse& response) {
  return ResponseLogJson(response);
}

std::string FormatTransferStringRequest(const tellurix3::TransferStringRequest& request) {
  // Created as an array explicitly: a default-constructed value is null, and a request without
  // values would then log null instead of [].
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const auto& v : request.metricvalues()) {
    nlohmann::ordered_json item;
    item["metric"] = v.metric();
    item["endpoint"] = v.endpoint();
    item["tags"] = v.tags();
    item["value"] = v.value();
    item["timestamp"] = v.timestamp();
    values.push_back(std::move(item));
  }
  // Only the keys assigned below reach the log; a field added to the request later stays out until
  // it is listed here.
  nlohmann::ordered_json out;
  out["sessionid"] = request.sessionid();
  out["ip"] = request.ip();
  out["metricvalues"] = std::move(values);
  return base::DumpJson(out);
}

std::string AliveResponseLogJson(const tellurix3::HeartbeatAliveResponse& response) {
  nlohmann::ordered_json out;
  out["Ip"] = response.ip();
  out["Count"] = response.count();
  out["TimeStamp"] = response.timestamp();
  return base::DumpJson(out);
}

std::string KlogResponseLogJson(const tellurix3::KernelLogConfResponse& response) {
  // An explicit array for the same reason as in FormatTransferStringRequest: no rules gives
  // "Items":[] rather than null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& rule : response.klogconfs()) {
    nlohmann::ordered_json item;
    item["Id"] = rule.id();
    item["Name"] = rule.name();
    item["Content"] = rule.content();
    item["ShortName"] = rule.shortname();
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["Items"] = std::move(items);
  out["SessionId"] = response.sessionid();
  return base::DumpJson(out);
}

}  // namespace agent::backend
