// Metric values in the form a TransferRequest carries them on the wire.
//
// Each value is kept as its entry of the request's MetricValues field: the
// field's tag, the value's length and its encoding, exactly the bytes the
// request's own encoding holds for it. A batch in this form costs one buffer
// however many values and strings it holds, and goes into a request by
// copying its bytes; the values are encoded on the thread that made them,
// which also frees them, so no value is allocated on one thread and freed on
// another.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tellurix3.pb.h"

namespace agent::backend {

class WireValues {
 public:
  using MetricValue = tellurix3::TransferRequest_MetricValue;

  WireValues() = default;
  explicit WireValues(std::span<const MetricValue> values);

  // Appends `value`'s entry.
  void Add(const MetricValue& value);
  // Appends the entries [first, first + n) of `from`.
  void Append(const WireValues& from, std::size_t first, std::size_t n);
  // Removes the entries [first, first + n).
  void Erase(std::size_t first, std::size_t n);
  // Forgets every entry, keeping the room they took.
  void clear();

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The entries, one after another.
  std::string_view bytes() const { return bytes_; }

  // The values back, in order.
  std::vector<MetricValue> Decode() const;

 private:
  std::size_t Begin(std::size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each entry ends in bytes_
};

// The encoding of a TransferRequest with these fields, byte for byte what
// the message's own serialisation gives.
std::string EncodeTransferRequest(const std::string& session_id, const std::string& ip, const WireValues& values,
                                  const std::string& token);

}  // namespace agent::backend
