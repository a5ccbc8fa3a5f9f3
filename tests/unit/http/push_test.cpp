#include "http/push.h"

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include "backend_sim.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"
#include "support/log_capture.h"
#include "support/no_proxy.h"
#include "support/scoped_config.h"
#include "support/served_router.h"
#include "support/static_name_service.h"

namespace agent::http {
namespace {

using agent::sim::BackendSim;
using agent::testing::ScopedConfig;
using agent::testing::ServedRouter;
using agent::testing::StaticNameService;
using sim::kStringUpdate;
using sim::kUpdate;

// Checks how pushed metric values are validated, forwarded and answered. The first two tests call
// the name and tag rules directly; the others go through the fixture, whose routes pass values on
// to a simulated main transfer and, once Configure names an address for it, to a gray one as well.
// A test then compares the answer with what the simulators recorded and with the two failure
// counters. Simulators and counters add up during a test, so the table tests measure the rise in
// each case.
TEST(PushChecks, MetricNameRule) {
  // Dots and underscores both separate parts, and three parts are needed: app_cpu_usage passes,
  // app.cpu does not. No part may be empty, so a._b.c fails for the gap between the dot and the
  // underscore.
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"app.cpu.usage", true},   {"app_cpu_usage", true},    {"a.b_c.d", true},         {"app.cpu.usage1.x2", true},
      {"app.cpu", false},        {"App.cpu.usage", false},   {"app..cpu.usage", false}, {".app.cpu.usage", false},
      {"app.cpu.usage.", false}, {"app.cpu-x.usage", false}, {"app.cpu.usage ", false}, {"", false},
      {"a._b.c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidMetricName(c.name), c.valid) << c.name;
}

TEST(PushChecks, TagRuleLooksAtTheFirstEqualsSign) {
  // Something must stand on both sides of the first equals sign. "a=b,=" passes, since "a" comes
  // before it and "b,=" after it, whatever the second pair looks like. A colon on either side
  // fails.
  struct Case {
    const char* tags;
    bool valid;
  } cases[] = {
      {"a=b", true}, {"a=b,c=d", true}, {"a=b,c", true}, {"a=b,=", true},  {"=b", false},
      {"a=", false}, {"a:b=c", false},  {"ab", false},   {"a=b:c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidTags(c.tags), c.valid) << c.tags;
}

class PushRoutesTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { testing::UnsetProxies(); }

  // Names and configuration are set before anything is served, and the router has its routes
  // before the server takes it.
  PushRoutesTest() {
    names_.Set("transferns", {main_.address()});
    names_.Set("transfergray", {gray_.address()});
    Configure("");
    routes_.Register(router_);
    served_.emplace(router_);
  }

  // Ends the old scoped configuration before the new one begins, so the two never overlap. An
  // empty gray leaves main_ as the only receiver.
  void Configure(const std::string& gray) {
    config_.reset();
    config_.emplace([&](config::GlobalConfig& c) {
      c.Ip = "127.0.0.2";
      c.Transfer.Timeout = 5;
      c.Transfer.Gray = gray;
    });
  }

  httplib::Result Post(const std::string& path, const std::string& body) {
    return served_->Client().Post(path, body, "application/json");
  }

  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The pool and the client take the names, statistics and gauges declared above them,
  // and the server comes last so that it stops before the routes and backends it uses.
  BackendSim main_, gray_;
  StaticNameService names_;
  metrics::Statistics stats_;
  metrics::GaugeRegistry gauges_;
  backend::GrpcCache pool_{&names_};
  backend::TransferClient transfer_{pool_, &names_, "agent-token", stats_, gauges_};
  // Declared before routes_, which raises them through PushCounters. Each test gets a new fixture,
  // so both start at 0.
  std::atomic<int64_t> failed_{0}, gray_failed_{0};
  PushRoutes routes_{transfer_, PushCounters{failed_, gray_failed_}};
  Router router_;
  std::optional<ScopedConfig> config_;
  std::optional<ServedRouter> served_;
};

TEST_F(PushRoutesTest, UpdateAnswersEachKindOfBody) {
  // Which of the first two texts is answered depends on the order of fields in the body. A string
  // Value before a bad Timestamp gives kNotUnique, while the bad Timestamp first gives kNotFloat.
  constexpr char kNotFloat[] = "value type is not float64 or string";
  constexpr char kNotUnique[] = "value type is not unique,valid is float64 or string";
  constexpr char kNull[] = "metric and endpoint is null";
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* answer;
    size_t numeric_sent;  // values reaching Update
    size_t string_sent;   // values reaching StringUpdate
  } cases[] = {
      {"keys in any case", R"([{"metric":"app.a.b","endpoint":"h1","value":1.5,"timestamp":1700000000}])", 200,
       "success", 1, 0},
      {"all strings",
       R"([{"Metric":"a.b.c","Endpoint":"h","Value":"x"},{"Metric":"a.b.d","Endpoint":"h","Value":"y"}])", 200,
       "success", 0, 2},
      {"number and string",
       R"([{"Metric":"a.b.c","Endpoint":"h","Value":1},{"Metric":"a.b.d","Endpoint":"h","Value":"y"}])", 400,
       kNotUnique, 0, 0},
      {"string value first, then a bad field", R"([{"Metric":"m","Endpoint":"h","Value":"1","Timestamp":"x"}])", 400,
       kNotUnique, 0, 0},
      {"bad field first, then a string value", R"([{"Metric":"m","Endpoint":"h","Timestamp":"x","Value":"1"}])", 400,
       kNotFloat, 0, 0},
      {"timestamp as string", R"([{"Metric":"m","Endpoint":"h","Value":1,"Timestamp":"1"}])", 400, kNotFloat, 0, 0},
      {"object instead of array", R"({"Metric":"m","Endpoint":"h","Value":1})", 400, kNotFloat, 0, 0},
      {"array of arrays", R"([[{"Metric":"m","Endpoint":"h","Value":1}]])", 400, kNotFloat, 0, 0},
      {"value as object", R"([{"Metric":"m","Endpoint":"h","Value":{"a":1}}])", 400, kNotFloat, 0, 0},
      {"empty body", "", 400, kNotFloat, 0, 0},
      {"not JSON", "metric=1", 400, kNotFloat, 0, 0},
      {"truncated", R"([{"Metric":"m","Endpoint":"h","Value":1)", 400, kNotFloat, 0, 0},
      {"invalid UTF-8", "[{\"Metric\":\"m\xff\",\"Endpoint\":\"h\",\"Value\":1}]", 400, kNotFloat, 0, 0},
      {"no endpoint", R"([{"Metric":"m","Value":1},{"Metric":"n","Endpoint":"h","Value":1}])", 400, kNull, 0, 0},
      {"null element", R"([{"Metric":"m","Endpoint":"h","Value":1},null])", 400, kNull, 0, 0},
      {"string values without metric", R"([{"Endpoint":"h","Value":"x"}])", 400, kNull, 0, 0},
      {"empty array", "[]", 200, "success", 0, 0},
      {"null", "null", 200, "success", 0, 0},
  };
  for (const auto& c : cases) {
    const size_t updates = main_.CountCalls(kUpdate), strings = main_.CountCalls(kStringUpdate);
    // Adds up the values of all recorded requests, since one request can carry several.
    const size_t values_before = [&] {
      size_t n = 0;
      for (const auto& r : main_.UpdateRequests()) n += static_cast<size_t>(r.metricvalues_size());
      return n;
    }();
    auto res = Post("/api/update", c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(res->body, c.answer) << c.what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.what;
    size_t values_after = 0;
    for (const auto& r : main_.UpdateRequests()) values_after += static_cast<size_t>(r.metricvalues_size());
    EXPECT_EQ(values_after - values_before, c.numeric_sent) << c.what;
    // The numeric values of one body travel in a single Update call, and a refused or empty body
    // makes none.
    EXPECT_EQ(main_.CountCalls(kUpdate) - updates, c.numeric_sent > 0 ? 1u : 0u) << c.what;
    size_t string_values = 0;
    // Looks at the last request only if this case added one. After the "all strings" case that
    // request holds 2 values, and without the check every later case would read 2 instead of 0.
    if (main_.CountCalls(kStringUpdate) > strings) {
      string_values = static_cast<size_t>(main_.StringUpdateRequests().back().metricvalues_size());
    }
    EXPECT_EQ(string_values, c.string_sent) << c.what;
  }
}

TEST_F(PushRoutesTest, UpdateForwardsValuesAsSentAndReportsTransferFailures) {
  const std::string body =
      R"([{"Metric":"app.a.b","Endpoint":"other-host","Tags":"k=v","Value":2,"Timestamp":17,"MetricType":"counter","Frequency":7}])";
  auto res = Post("/api/update", body);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Takes a copy, so the value does not depend on how long the returned list lives.
  const auto sent = main_.UpdateRequests().back().metricvalues(0);
  EXPECT_EQ(sent.endpoint(), "other-host");
  EXPECT_EQ(sent.timestamp(), 17);
  EXPECT_EQ(sent.metrictype(), "counter");
  EXPECT_EQ(sent.frequency(), 7);

  main_.FailNext(1);
  res = Post("/api/update", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body, "success");
  EXPECT_FALSE(res->body.empty());

  // A gray failure is an error although the main transfer has the values.
  Configure(gray_.address());
  gray_.FailNext(1);
  // Taken after the gray failure is armed, to show that main_ still gets its one call although the
  // answer is 400.
  const size_t main_calls = main_.CountCalls(kUpdate);
  res = Post("/api/update", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(main_.CountCalls(kUpdate), main_calls + 1);
  res = Post("/api/update", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The two posts made before Configure named gray_ are not among them, as an empty Gray sends no
  // copy.
  EXPECT_EQ(gray_.UpdateRequests().size(), 2u);  // the refused request, then this one
}

// Both arguments are pasted in unchanged. extra must be empty or end in a comma, and values must
// be empty or a comma-separated list; "null" gives "MetricValues":[null].
std::string UploadBody(const std::string& values, const std::string& extra = R"("Token":"local-token",)") {
  return R"({"SessionId":"s1",)" + extra + R"("MetricValues":[)" + values + "]}";
}

// Nothing is escaped here, so the endpoint "h\\nx" in the C++ source reaches the body as the JSON
// escape \n and is decoded to a line feed. Empty tags leave the field out altogether.
std::string Value(const std::string& metric, const std::string& endpoint, int64_t ts, const std::string& tags = "") {
  return R"({"Metric":")" + metric + R"(","Endpoint":")" + endpoint + R"(","Value":1,"Timestamp":)" +
         std::to_string(ts) + (tags.empty() ? "" : R"(,"Tags":")" + tags + "\"") + "}";
}

TEST_F(PushRoutesTest, UploadAnswersEachCheckWithItsCode) {
  // The order of checks shows in the codes: "App.cpu" with endpoint "h|x" breaks two rules and
  // gets 110110, the endpoint's code. SessionId and Total appear only once the body has been
  // parsed, and Total counts all values, bad ones included.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;
    int failed;  // rise of the failed-request counter
    bool sent;
  } cases[] = {
      {"not JSON", "{", 400, R"({"Message":"Invalid data Format","RetCode":110102})", 1, false},
      {"wrong type", R"({"SessionId":5})", 400, R"({"Message":"Invalid data Format","RetCode":110102})", 1, false},
      {"two-part metric", UploadBody(Value("app.cpu", "h", 1)), 400,
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"s1","Total":1})", 1, false},
      {"endpoint check before metric check", UploadBody(Value("App.cpu", "h|x", 1)), 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"s1","Total":1})", 1,
       false},
      {"line feed in endpoint", UploadBody(Value("app.cpu.usage", "h\\nx", 1)), 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"s1","Total":1})", 1,
       false},
      {"no endpoint, second value", UploadBody(Value("app.cpu.usage", "h", 1) + "," + Value("app.cpu.usage", "", 1)),
       400, R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s1","Total":2})", 1, false},
      {"null value", UploadBody("null"), 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s1","Total":1})", 1, false},
      {"zero timestamp", UploadBody(Value("app.cpu.usage", "h", 0)), 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"s1","Total":1})", 1,
       false},
      {"tags without key", UploadBody(Value("app.cpu.usage", "h", 1, "=b")), 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"s1","Total":1})", 1, false},
      {"good tags", UploadBody(Value("app.cpu.usage", "h", 1, "a=b,c=d")), 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"s1","Total":1})", 0, true},
      {"no values", UploadBody(""), 200, R"({"Message":"ok","RetCode":0,"SessionId":"s1","Total":0})", 0, false},
      {"no session id", R"({"Token":"t","MetricValues":[)" + Value("app_cpu_usage", "h", 1) + "]}", 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"","Total":1})", 0, true},
  };
  for (const auto& c : cases) {
    const int64_t failed = failed_.load();
    const size_t calls = main_.CountCalls(kUpdate);
    auto res = Post("/api/upload", c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(res->body, c.answer) << c.what;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8") << c.what;
    EXPECT_EQ(failed_.load() - failed, c.failed) << c.what;
    // One bad value holds back the whole upload: in the row with a good first value and no
    // endpoint in the second, nothing is sent.
    EXPECT_EQ(main_.CountCalls(kUpdate) - calls, c.sent ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(gray_failed_.load(), 0);
}

// The peer stopped part-way through its body: nothing of it is read.
TEST_F(PushRoutesTest, UploadOfABodyThatCannotBeReadIsErrorData) {
  testing::LogCapture log;
  // Built by hand and given straight to the route, which allows a body error to be set without a
  // connection that breaks.
  Request request = ParseTarget("POST", "/api/upload");
  request.body = R"({"Token":"t","MetricValues":[)";
  // The body is cut off as well, but the read error is looked at first: the code is 110101 and not
  // the 110102 of malformed JSON.
  request.body_error = "unexpected EOF";
  Response response;
  routes_.Upload(request, response);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_EQ(failed_.load(), 1);
  EXPECT_EQ(main_.CountCalls(kUpdate), 0u);
  EXPECT_NE(log.Lines().find("[ERROR][http][Upload] get raw data error: unexpected EOF\n"), std::string::npos)
      << log.Lines();
}

TEST_F(PushRoutesTest, UploadAnswersTheForwardingMapOnFailure) {
  // The empty second argument leaves Token out. Forwarding then fails before main_ is called, and
  // the client's own "agent-token" is not used in its place.
  auto res = Post("/api/upload", UploadBody(Value("app.cpu.usage", "h", 1), ""));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // Only the code is compared, which leaves the message text open.
  const auto answer = nlohmann::json::parse(res->body);
  EXPECT_EQ(answer["RetCode"], 110107);
  EXPECT_EQ(failed_.load(), 1);
  EXPECT_EQ(main_.CountCalls(kUpdate), 0u);

  // The forwarded request keeps the caller's token and gets the agent's ip.
  ASSERT_EQ(Post("/api/upload", UploadBody(Value("app.cpu.usage", "h", 1)))->status, 200);
  EXPECT_EQ(main_.UpdateRequests().back().token(), "local-token");
  EXPECT_EQ(main_.UpdateRequests().back().ip(), "127.0.0.2");

  Configure(gray_.address());
  gray_.FailNext(1);
  res = Post("/api/upload", UploadBody(Value("app.cpu.usage", "h", 1)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(gray_failed_.load(), 1);
  // Still the 1 from the upload without a token: a gray failure is counted in gray_failed_ alone.
  EXPECT_EQ(failed_.load(), 1);
}

}  // namespace
}  // namespace agent::http
