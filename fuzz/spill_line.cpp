// The spill-line decoder: whatever decodes must encode to a line that
// decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/wire_forms.h"
#include "metrics/metric_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agent::metrics::MetricValue value;
  if (!agent::backend::FromJsonText(std::string_view(reinterpret_cast<const char*>(data), size), value)) return 0;
  const std::string line = agent::backend::ToJsonText(value);
  agent::metrics::MetricValue again;
  if (!agent::backend::FromJsonText(line, again)) std::abort();
  if (agent::backend::ToJsonText(again) != line) std::abort();
  return 0;
}
