#include "backend/wire_values.h"

#include <cstdint>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace agent::backend {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::io::CodedOutputStream;
using MetricValue = WireValues::MetricValue;
using Request = tellurix3::TransferRequest;

uint32_t LengthDelimitedTag(int field) {
  return WireFormatLite::MakeTag(field, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
}

// Appends tag, length and `size` bytes that `write` puts at the pointer it
// gets.
template <typename Write>
void AppendLengthDelimited(std::string& out, int field, std::size_t size, Write write) {
  const uint32_t tag = LengthDelimitedTag(field);
  const auto length = static_cast<uint32_t>(size);
  const std::size_t at = out.size();
  out.resize(at + CodedOutputStream::VarintSize32(tag) + CodedOutputStream::VarintSize32(length) + size);
  auto* target = reinterpret_cast<uint8_t*>(out.data() + at);
  target = CodedOutputStream::WriteVarint32ToArray(tag, target);
  target = CodedOutputStream::WriteVarint32ToArray(length, target);
  write(target);
}

// A string field as a message's encoding has it: left out when empty.
void AppendStringField(std::string& out, int field, const std::string& value) {
  if (value.empty()) return;
  AppendLengthDelimited(out, field, value.size(),
                        [&](uint8_t* target) { value.copy(reinterpret_cast<char*>(target), value.size()); });
}

// One value from its encoding, read up to `in`'s limit. Strings are taken
// as bytes: a value whose strings are not valid UTF-8 is still encoded
// (protobuf only complains), so it must come back as it went in, which the
// generated parser would refuse. Stops at a malformed field, which only
// bytes not written by WireValues could hold.
void DecodeValue(CodedInputStream& in, MetricValue& v) {
  while (const uint32_t tag = in.ReadTag()) {
    bool ok = true;
    switch (WireFormatLite::GetTagFieldNumber(tag)) {
      case MetricValue::kMetricFieldNumber: ok = WireFormatLite::ReadString(&in, v.mutable_metric()); break;
      case MetricValue::kEndpointFieldNumber: ok = WireFormatLite::ReadString(&in, v.mutable_endpoint()); break;
      case MetricValue::kTagsFieldNumber: ok = WireFormatLite::ReadString(&in, v.mutable_tags()); break;
      case MetricValue::kMetricTypeFieldNumber: ok = WireFormatLite::ReadString(&in, v.mutable_metrictype()); break;
      case MetricValue::kValueFieldNumber: {
        double value = 0;
        ok = WireFormatLite::ReadPrimitive<double, WireFormatLite::TYPE_DOUBLE>(&in, &value);
        v.set_value(value);
        break;
      }
      case MetricValue::kTimestampFieldNumber: {
        int64_t value = 0;
        ok = WireFormatLite::ReadPrimitive<int64_t, WireFormatLite::TYPE_INT64>(&in, &value);
        v.set_timestamp(value);
        break;
      }
      case MetricValue::kFrequencyFieldNumber: {
        int64_t value = 0;
        ok = WireFormatLite::ReadPrimitive<int64_t, WireFormatLite::TYPE_INT64>(&in, &value);
        v.set_frequency(value);
        break;
      }
      default: ok = WireFormatLite::SkipField(&in, tag); break;
    }
    if (!ok) return;
  }
}

}  // namespace

WireValues::WireValues(std::span<const MetricValue> values) {
  for (const auto& v : values) Add(v);
}

void WireValues::Add(const MetricValue& value) {
  AppendLengthDelimited(bytes_, Request::kMetricValuesFieldNumber, value.ByteSizeLong(),
                        [&](uint8_t* target) { value.SerializeWithCachedSizesToArray(target); });
  ends_.push_back(bytes_.size());
}

void WireValues::Append(const WireValues& from, std::size_t first, std::size_t n) {
  if (n == 0) return;
  const std::size_t begin = from.Begin(first);
  const std::size_t shift = bytes_.size() - begin;
  bytes_.append(from.bytes_, begin, from.ends_[first + n - 1] - begin);
  for (std::size_t i = first; i < first + n; ++i) ends_.push_back(from.ends_[i] + shift);
}

void WireValues::Erase(std::size_t first, std::size_t n) {
  if (n == 0) return;
  const std::size_t begin = Begin(first);
  const std::size_t removed = ends_[first + n - 1] - begin;
  bytes_.erase(begin, removed);
  ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(first),
              ends_.begin() + static_cast<std::ptrdiff_t>(first + n));
  for (std::size_t i = first; i < ends_.size(); ++i) ends_[i] -= removed;
}

void WireValues::clear() {
  bytes_.clear();
  ends_.clear();
}

std::vector<WireValues::MetricValue> WireValues::Decode() const {
  std::vector<MetricValue> values(ends_.size());
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes_.data() + Begin(i)),
                        static_cast<int>(ends_[i] - Begin(i)));
    uint32_t length = 0;
    in.ReadTag();  // the MetricValues tag
    in.ReadVarint32(&length);
    in.PushLimit(static_cast<int>(length));
    DecodeValue(in, values[i]);
  }
  return values;
}

std::string EncodeTransferRequest(const std::string& session_id, const std::string& ip, const WireValues& values,
                                  const std::string& token) {
  std::string out;
  out.reserve(values.bytes().size() + session_id.size() + ip.size() + token.size() + 16);
  // In field-number order, as the message's own encoding writes them.
  AppendStringField(out, Request::kSessionIdFieldNumber, session_id);
  AppendStringField(out, Request::kIpFieldNumber, ip);
  out.append(values.bytes());
  AppendStringField(out, Request::kTokenFieldNumber, token);
  return out;
}

}  // namespace agent::backend
