/*
 * Takes values pushed by local programs and forwards them through the shared transfer client.
 * Update decodes its body as numeric values first and falls back to string values on one
 * particular decoding error, while Upload decodes a whole transfer request and runs CheckValue
 * over its values. Decoding and checks come before the first send, so a refused body leaves the
 * transfer service untouched. Where a gray transfer is configured, numeric pushes and uploads go
 * to it second, after the main one has accepted them.
 */
#include "http/push.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/wire_forms.h"
#include "base/json.h"
#include "config/config.h"
#include "log/escape.h"
#include "log/log.h"

namespace agent::http {
namespace {

using backend::MetricValue;
using backend::StringMetricValue;
using nlohmann::ordered_json;

constexpr std::string_view kNotFloatOrString = "value type is not float64 or string";
constexpr std::string_view kNotUnique = "value type is not unique,valid is float64 or string";
constexpr std::string_view kMetricAndEndpointNull = "metric and endpoint is null";
// How much of a refused body the log keeps: enough to see what was sent.
constexpr std::size_t kLoggedBody = 1024;

// Digits count as lower-case here, so a part of a metric name may start with a digit or consist of
// digits alone.
bool IsLower(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The reading error that a JSON string in the numeric "Value" field gives.
const std::string& StringValueError() {
  // Built once, on first use; C++ guarantees that even when requests arrive together. Update
  // compares this text for equality with the decoder's error, so the two must agree character for
  // character. If the wording drifts apart, string pushes are refused instead of being read a
  // second time.
  static const std::string text = [] {
    const auto* field = MetricValue::descriptor()->FindFieldByName("Value");
    return fmt::format("cannot decode JSON string into field {} of type {}", field->full_name(), field->type_name());
  }();
  return text;
}

// The elements of an /api/update body, read one by one into `T`. Null stands
// for no values; anything but an array fails.
template <typename T>
std::expected<std::vector<T>, std::string> ReadValues(const ordered_json& body) {
  std::vector<T> values;
  if (body.is_null()) return values;
  if (!body.is_array()) return std::unexpected(fmt::format("cannot decode JSON {} into a list", body.type_name()));
  // The list gets its full size first, so each element is decoded in place. The first element that
  // fails decides the error, and the values read before it are dropped.
  values.resize(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (auto ok = backend::FromJson(body[i], values[i]); !ok) return std::unexpected(ok.error());
  }
  return values;
}

// True for an empty list, so a body of null or [] passes this check and reaches the transfer
// client with no values.
template <typename T>
bool HasMetricAndEndpoint(const std::vector<T>& values) {
  for (const auto& v : values) {
    if (v.metric().empty() || v.endpoint().empty()) return false;
  }
  return true;
}

ordered_json Result(std::string_view message, int code) {
  return ordered_json{{"Message", message}, {"RetCode", code}};
}

// Total counts the values in the request, including those after a refused one that were not looked
// at.
ordered_json Result(std::string_view message, int code, const tellurix3::TransferRequest& request) {
  return ordered_json{{"Message", message},
                      {"RetCode", code},
                      {"SessionId", request.sessionid()},
                      {"Total", request.metricvalues_size()}};
}

}  // namespace

// The loop runs one step past the last character, so the end of the name closes the last part just
// as a separator would. For "app.cpu.usage" parts are closed at 3, 7 and 13, which gives three and
// passes. In "app..cpu" the second dot stands at the start of a part and fails, as does an empty
// name at once.
bool ValidMetricName(std::string_view name) {
  int parts = 0;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && IsLower(name[i])) continue;
    if (i < name.size() && name[i] != '.' && name[i] != '_') return false;
    if (i == start) return false;  // an empty part
    ++parts;
    start = i + 1;
  }
  return parts >= 3;
}

bool ValidTags(std::string_view tags) {
  if (tags.find(':') != std::string_view::npos) return false;
  const auto eq = tags.find('=');
  // The npos test comes first: for empty tags it ends the expression before size() - 1 could wrap
  // around. "a=" fails because its "=" at 1 is also the last character, while "a=b=" passes on its
  // first "=".
  return eq != std::string_view::npos && eq != 0 && eq != tags.size() - 1;
}

std::optional<Rejection> CheckValue(const MetricValue& value, bool strict) {
  if (value.metric().empty() || value.endpoint().empty()) {
    return Rejection{kRetMetricOrEndpointNull, "metric or endpoint is null"};
  }
  if (value.endpoint().find_first_of("\n|") != std::string::npos) {
    return Rejection{kRetEndpointInvalid, "Endpoint contains invalid character, /n or |"};
  }
  if (strict && !ValidMetricName(value.metric())) return Rejection{kRetMetricInvalid, "metric invalid"};
  if (value.timestamp() <= 0) {
    return Rejection{kRetTimestampInvalid, "timestamp invalid, less than or equal zero"};
  }
  // Tags are optional, but ValidTags refuses an empty string, so empty tags have to be let through
  // here.
  if (strict && !value.tags().empty() && !ValidTags(value.tags())) {
    return Rejection{kRetTagsInvalid, "tags invalid, not in a=b format"};
  }
  return std::nullopt;
}

void PushRoutes::Update(const Request& request, Response& response) {
  const auto body = base::ParseJson(request.body);
  auto numeric =
      body.is_discarded()
          ? std::expected<std::vector<MetricValue>, std::string>(std::unexpected(std::string("invalid JSON")))
          : ReadValues<MetricValue>(body);
  if (!numeric) {
    // Only a string in the numeric field leads to the second reading. Any other error, malformed
    // JSON included, is final.
    if (numeric.error() != StringValueError()) {
      log::ERROR("[http][Update] value type is not int64 or string", log::Escaped(request.body, kLoggedBody));
      AnswerText(response, 400, kNotFloatOrString);
      return;
    }
    // Starts again from the first element, because the numeric reading may have stopped at a later
    // one. Every element now has to decode in the string form.
    auto strings = ReadValues<StringMetricValue>(body);
    if (!strings) {
      log::ERROR("[http][Update] value type is not unique", log::Escaped(request.body, kLoggedBody));
      AnswerText(response, 400, kNotUnique);
      return;
    }
    if (!HasMetricAndEndpoint(*strings)) {
      AnswerText(response, 400, kMetricAndEndpointNull);
      return;
    }
    if (auto sent = transfer_.StringUpdate(*strings); !sent) {
      AnswerText(response, 400, sent.error());
      return;
    }
    AnswerText(response, 200, "success");
    return;
  }

  if (!HasMetricAndEndpoint(*numeric)) {
    AnswerText(response, 400, kMetricAndEndpointNull);
    return;
  }
  if (auto sent = transfer_.Update(*numeric, 0); !sent) {
    AnswerText(response, 400, sent.error());
    return;
  }
  if (!config::Current()->Transfer.Gray.empty()) {
    // The main transfer already has the values; a gray failure is still an error.
    if (auto sent = transfer_.UpdateGray(*numeric); !sent) {
      AnswerText(response, 400, sent.error());
      return;
    }
  }
  AnswerText(response, 200, "success");
}

bool RefuseUnreadBody(const Request& request, Response& response, std::string_view route) {
  // An empty body_error means the body arrived whole. On true the answer is already filled in, so
  // the caller must return; counting the failure is left to the caller too.
  if (request.body_error.empty()) return false;
  log::ERRORF("[http][{}] get raw data error: {}", route, request.body_error);
  AnswerJson(response, 400, Result(kMsgErrorData, kRetErrorData));
  return true;
}

// Each failure adds one per request, however many values it holds. Session and total appear in the
// answer only once the request has been decoded.
void PushRoutes::Upload(const Request& request, Response& response) {
  if (RefuseUnreadBody(request, response, "Upload")) {
    counters_.third_part_failed.fetch_add(1);
    return;
  }
  tellurix3::TransferRequest upload;
  if (auto read = backend::FromJsonText(request.body, upload); !read) {
    counters_.third_part_failed.fetch_add(1);
    log::ERRORF("[http][Upload] Invalid data Format: {}", read.error());
    AnswerJson(response, 400, Result(kMsgInvalidFormat, kRetInvalidFormat));
    return;
  }
  // The first refused value ends the whole request, so the values ahead of it are not forwarded
  // either.
  for (const auto& value : upload.metricvalues()) {
    if (auto refused = CheckValue(value, /*strict=*/true)) {
      counters_.third_part_failed.fetch_add(1);
      AnswerJson(response, 400, Result(refused->message, refused->code, upload));
      return;
    }
  }
  // The answer shows the session as the caller sent it, before forwarding fills an empty one.
  const ordered_json ok = Result(kMsgOk, 0, upload);
  if (auto sent = transfer_.ThirdPartUpload(upload, 0); !sent.status) {
    counters_.third_part_failed.fetch_add(1);
    AnswerJson(response, 400, sent.result);
    return;
  }
  if (!config::Current()->Transfer.Gray.empty()) {
    // Runs on the same request object after the main transfer has taken it. A failure here answers
    // 400 although the main transfer has the values, and has its own counter to keep the two cases
    // apart.
    if (auto sent = transfer_.ThirdPartGrayUpload(upload, 0); !sent.status) {
      counters_.third_part_gray_failed.fetch_add(1);
      AnswerJson(response, 400, sent.result);
      return;
    }
  }
  AnswerJson(response, 200, ok);
}

void PushRoutes::Register(Router& router) {
  // Both wait on the transfer service.
  router.Post(
      "/api/update", [this](const auto& request, auto& response) { Update(request, response); }, Lane::kSlow);
  router.Post(
      "/api/upload", [this](const auto& request, auto& response) { Upload(request, response); }, Lane::kSlow);
}

}  // namespace agent::http
