// The receive queue's store (base::BlockingQueue): the queued values kept
// encoded, in one buffer that the producers append to and the consumer takes
// from the front of.
//
// A collection task's values are encoded on its own thread, under the
// queue's lock, right after its `enter` call, and it frees them itself; the
// consumer copies bytes into its batch. The buffer keeps its room, so a
// queue in steady use allocates nothing per value, nor per pass.
#pragma once

#include <cstddef>
#include <span>

#include "backend/wire_values.h"
#include "metrics/metric_value.h"

namespace agent::pipeline {

class WireStore {
 public:
  using Taken = backend::WireValues;

  std::size_t size() const { return values_.size() - head_; }
  bool empty() const { return size() == 0; }
  void Push(metrics::MetricValue&& value) { values_.Add(value); }
  // Encodes `values`, in order. They are left as they were.
  void Append(std::span<metrics::MetricValue> values) {
    for (const auto& v : values) values_.Add(v);
  }
  // Copies the `n` oldest values to the end of `out` and forgets them.
  void TakeFront(std::size_t n, Taken& out) {
    out.Append(values_, head_, n);
    head_ += n;
    if (head_ == values_.size()) {
      values_.clear();
      head_ = 0;
    } else if (head_ >= values_.size() / 2) {
      // Taken values leave the buffer once they fill half of it, so moving
      // the rest down costs no more than taking them did.
      values_.Erase(0, head_);
      head_ = 0;
    }
  }

 private:
  backend::WireValues values_;
  std::size_t head_ = 0;  // values before it were taken
};

}  // namespace agent::pipeline
