// The bare-metal routes served on a loopback address (never on their fixed
// address) against the backend stand-in.
#include "http/bare_metal.h"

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
using nlohmann::json;
using sim::kHeartbeatAlive;
using sim::kKernelLogConf;
using sim::kMonitorItems;
using sim::kUpdate;

// Runs the real routes and backend clients against a simulated backend. The members are built in
// the order they are declared, and the later ones take references or pointers to the earlier ones,
// so that order has to be kept.
class BareMetalTest : public ::testing::Test {
 public:
  // Runs once, before the first fixture of the suite is constructed, so it comes ahead of all the
  // clients made here.
  static void SetUpTestSuite() { testing::UnsetProxies(); }

  BareMetalTest() {
    // Both names lead to the same simulator. It therefore records the calls of both clients in one
    // list, and tests pick out theirs by method.
    names_.Set("transferns", {sim_.address()});
    names_.Set("heartbeatns", {sim_.address()});
    routes_.Register(router_);
    // Serves only once every route is in place.
    served_.emplace(router_);
  }

  // The result is empty when no answer arrived, so tests check it before they read status or body.
  httplib::Result Post(const std::string& path, const std::string& body) {
    return served_->Client().Post(path, body, "application/json");
  }
  // The request of the last call of `method`, as JSON.
  json LastRequest(const std::string& method) {
    // Stays null if the method was not called, and a comparison of one of its fields with a string
    // then fails.
    json last;
    // Goes through the whole list and overwrites, so the latest matching call is the one that
    // remains.
    for (const auto& call : sim_.Calls())
      if (call.method == method) last = json::parse(call.json);
    return last;
  }

  // Comes first, so the settings are in place before any other member is built. The address
  // returns in the tests, plain in the /host answer and with a suffix in the relayed requests.
  testing::ScopedConfig config_{[](config::GlobalConfig& c) {
    c.Ip = "127.0.0.2";
    c.Transfer.Timeout = 5;
    c.Heartbeat.Timeout = 5;
  }};
  BackendSim sim_;
  testing::StaticNameService names_;
  metrics::Statistics stats_;
  metrics::GaugeRegistry gauges_;
  backend::GrpcCache transfer_pool_{&names_};
  backend::GrpcCache hbs_pool_{&names_};
  backend::TransferClient transfer_{transfer_pool_, &names_, "agent-token", stats_, gauges_};
  backend::HbsClient hbs_{hbs_pool_, stats_, gauges_};
  // Shared with the routes, which raise it while serving. Tests read it from their own thread,
  // hence the atomic.
  std::atomic<int64_t> failed_{0};
  BareMetalRoutes routes_{transfer_, hbs_, failed_};
  Router router_;
  // Optional because serving must start in the constructor's body and not with the other members.
  // As the last member it is destroyed first, before the router and the routes it uses.
  std::optional<testing::ServedRouter> served_;
};

TEST_F(BareMetalTest, HostAnswersTheAgentsAddress) {
  auto res = served_->Client().Get("/host");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The body is a JSON string, so the quotes are part of it.
  EXPECT_EQ(res->body, R"("127.0.0.2")");
  // The path exists for POST only, so a GET finds nothing.
  EXPECT_EQ(served_->Client().Get("/upload")->status, 404);
}

// A body the mini host stopped sending part-way is "Error data" on every
// POST route, and nothing is relayed.
TEST_F(BareMetalTest, ABodyThatCannotBeReadIsErrorDataOnEveryPostRoute) {
  testing::LogCapture log;
  struct Case {
    // The handlers are called directly through member pointers, because a request whose body broke
    // off is easier to build by hand than to send through a client.
    void (BareMetalRoutes::*route)(const Request&, Response&);
    const char* logged;
  } cases[] = {
      {&BareMetalRoutes::Upload, "Upload4MiniHost"},
      {&BareMetalRoutes::Heartbeat, "Heartbeat4MiniHost"},
      {&BareMetalRoutes::Process, "ProcessCollectTask4MiniHost"},
      {&BareMetalRoutes::KernelLogRules, "KLogConfMiniHost"},
  };
  for (const auto& c : cases) {
    Request request = ParseTarget("POST", "/x");
    request.body = "{";
    // The handler must go by this error. The half body "{" would otherwise be reported as invalid
    // JSON, with code 110102 instead of 110101.
    request.body_error = "unexpected EOF";
    Response response;
    (routes_.*c.route)(request, response);
    EXPECT_EQ(response.status, 400) << c.logged;
    EXPECT_EQ(response.body, R"({"Message":"Error data","RetCode":110101})") << c.logged;
    // The capture spans all four cases, but the handler's name in the line tells them apart.
    EXPECT_NE(log.Lines().find(std::string("[ERROR][http][") + c.logged + "] get raw data error: unexpected EOF\n"),
              std::string::npos)
        << log.Lines();
  }
  EXPECT_TRUE(sim_.Calls().empty());
}

TEST_F(BareMetalTest, UploadChecksLessThanTheLocalRouteAndForwardsUnderTheAgentsIdentity) {
  const std::string value_tail = R"(,"Value":1})";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;
    int failed;
    bool sent;
  } cases[] = {
      {"not JSON", "[", 400, R"({"Message":"Invalid data Format","RetCode":110102})", 0, false},
      {"two-part metric and bad tags pass",
       R"({"SessionId":"s","Ip":"10.1.1.1","Token":"t","MetricValues":[{"Metric":"a.b","Endpoint":"h","Tags":"ab","Timestamp":5}]})",
       200, R"({"Message":"ok","RetCode":0,"SessionId":"s","Total":1})", 0, true},
      {"zero timestamp",
       R"({"SessionId":"s","Token":"t","MetricValues":[{"Metric":"a.b","Endpoint":"h","Timestamp":0}]})", 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"s","Total":1})", 1,
       false},
      {"empty endpoint", R"({"SessionId":"s","Token":"t","MetricValues":[{"Metric":"a.b","Timestamp":5}]})", 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s","Total":1})", 0, false},
      {"bar in endpoint",
       R"({"SessionId":"s","Token":"t","MetricValues":[{"Metric":"a.b","Endpoint":"a|b","Timestamp":5}]})", 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"s","Total":1})", 0,
       false},
  };
  for (const auto& c : cases) {
    // All cases share one counter and one simulator, so both are read before the request and only
    // the difference is checked.
    const int64_t failed = failed_.load();
    const size_t calls = sim_.CountCalls(kUpdate);
    auto res = Post("/upload", c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(res->body, c.answer) << c.what;
    EXPECT_EQ(failed_.load() - failed, c.failed) << c.what;
    EXPECT_EQ(sim_.CountCalls(kUpdate) - calls, c.sent ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(sim_.UpdateRequests().back().ip(), "127.0.0.2-minihost");

  // A forwarding failure answers the forwarding map and counts.
  auto res = Post("/upload", R"({"MetricValues":[{"Metric":"a.b","Endpoint":"h","Timestamp":5}]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // Only the code is compared here. The metric itself passes the checks, but the body has neither
  // SessionId nor Token.
  EXPECT_EQ(json::parse(res->body)["RetCode"], 110107);
  // One from the zero timestamp in the table and one from this request.
  EXPECT_EQ(failed_.load(), 2);
}

TEST_F(BareMetalTest, HeartbeatRelaysTheCountForTheMiniIdentity) {
  auto res = Post("/heartbeat", R"({"count":5,"Ip":"ignored"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The key was written "count" in lower case and is accepted all the same, as the relayed value 5
  // shows.
  EXPECT_EQ(res->body, R"({"Message":"ok","RetCode":0})");
  ASSERT_EQ(sim_.AliveRequests().size(), 1u);
  EXPECT_EQ(sim_.AliveRequests()[0].count(), 5);
  // The Ip in the body is ignored, and the suffix is "-mini" here but "-minihost" for uploads.
  EXPECT_EQ(sim_.AliveRequests()[0].ip(), "127.0.0.2-mini");

  res = Post("/heartbeat", "not json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"Message":"Invalid data Format","RetCode":110102})");
  // Still the one call from before, so the unreadable body was not relayed.
  EXPECT_EQ(sim_.CountCalls(kHeartbeatAlive), 1u);

  sim_.FailNext(1);
  res = Post("/heartbeat", R"({"Count":6})");
  EXPECT_EQ(res->status, 400);
  // The message is the same as for bad JSON. Only the code tells them apart: 110102 for the body,
  // 110114 for the failed call.
  EXPECT_EQ(res->body, R"({"Message":"Invalid data Format","RetCode":110114})");
}

TEST_F(BareMetalTest, ProcessAndKlogRelayTheHeartbeatAnswers) {
  auto res = Post("/process", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // With nothing configured in the backend, both lists are null and not empty arrays, and clients
  // have to expect that.
  EXPECT_EQ(res->body, R"({"Message":"ok","Port":null,"Process":null,"RetCode":0})");
  EXPECT_EQ(LastRequest(kMonitorItems)["Ip"], "127.0.0.2-mini");

  tellurix3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorports(8080);
  auto* sshd = items.add_monitorprocesses();
  sshd->set_processname("sshd");
  sshd->set_processtype(1);
  // Present in the backend's reply to show that only ports and processes are copied into the
  // answer.
  items.add_monitoritems()->set_metricname("not.passed.on");
  sim_.SetMonitorItems(items);
  res = Post("/process", R"({"AgentVersion":"1"})");
  EXPECT_EQ(res->body,
            R"({"Message":"ok","Port":[22,8080],"Process":[{"ProcessName":"sshd","ProcessType":1}],"RetCode":0})");
  // Valid JSON is not enough: an array where an object is expected is refused like broken text.
  EXPECT_EQ(Post("/process", "[1]")->body, R"({"Message":"Invalid data Format","RetCode":110102})");

  tellurix3::KernelLogConfResponse::KlogConf rule;
  rule.set_id(3);
  rule.set_name("oom");
  rule.set_content("Out of memory");
  sim_.SetKernelLogRules({rule});
  // This route accepts an empty body, unlike /process, which is sent at least an empty object
  // here.
  res = Post("/klog", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json answer = json::parse(res->body);
  EXPECT_EQ(answer["DataSet"]["KlogConfs"], json::parse(R"([{"Id":3,"Name":"oom","Content":"Out of memory"}])"));
  EXPECT_EQ(answer["Message"], "ok");
  // The rules are asked for under the fixed name "minihost", without the agent's address.
  EXPECT_EQ(LastRequest(kKernelLogConf)["Ip"], "minihost");

  // One failure for each of the two requests below. They report it with different codes, 110101
  // for /klog and 110114 for /process.
  sim_.FailNext(2);
  EXPECT_EQ(Post("/klog", "")->body, R"({"Message":"Error data","RetCode":110101})");
  EXPECT_EQ(Post("/process", "{}")->body, R"({"Message":"Invalid data Format","RetCode":110114})");
}

TEST(BareMetalListener, AnAddressThatCannotBeOpenedIsLoggedAndReturned) {
  testing::LogCapture log;
  const Router router;
  http::Listener holder(router);
  // Port 0 lets the system pick a free port. The holder keeps it until the test ends, so the
  // second attempt to open the same address has to fail.
  ASSERT_TRUE(holder.Bind("127.0.0.1:0"));
  const std::string address = "127.0.0.1:" + std::to_string(holder.port());
  const std::string error = ServeBareMetal(router, address);
  // The same error text is returned to the caller and written to the log after "failed, err:".
  EXPECT_EQ(error, "listen tcp " + address + ": bind: address already in use");
  EXPECT_NE(log.Lines().find("[ERROR][http][startHttp4BareMetal] http server listen " + address +
                             " failed, err: listen tcp " + address + ": bind: address already in use"),
            std::string::npos);
}

}  // namespace
}  // namespace agent::http
