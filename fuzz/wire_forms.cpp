// The JSON bodies of the local API and the bare-metal listener: value lists
// of /api/update (numeric and string values), the requests of /api/upload
// and of the bare-metal routes, read and written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/transfer_client.h"
#include "backend/wire_forms.h"
#include "base/json.h"
#include "http/push.h"

namespace {

using namespace agent;

template <typename Message>
void ReadAndWrite(std::string_view text) {
  Message message;
  if (backend::FromJsonText(text, message)) (void)backend::ToJsonText(message);
}

template <typename Value>
void ReadEach(const nlohmann::ordered_json& list) {
  for (const auto& item : list) {
    Value value;
    if (!backend::FromJson(item, value)) return;
    (void)http::ValidMetricName(value.metric());
    (void)http::ValidTags(value.tags());
    (void)backend::ToJsonText(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto body = base::ParseJson(text);
  if (body.is_array()) {
    ReadEach<backend::MetricValue>(body);
    ReadEach<backend::StringMetricValue>(body);
  }
  ReadAndWrite<tellurix3::TransferRequest>(text);
  ReadAndWrite<tellurix3::HeartbeatAliveRequest>(text);
  ReadAndWrite<tellurix3::AgentHeartbeatRequest>(text);
  return 0;
}
