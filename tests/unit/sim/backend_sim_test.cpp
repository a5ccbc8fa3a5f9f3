/*
 * Tests the BackendSim gRPC server through real client stubs connected to the address it reports.
 * Tests first set what the simulator should do, such as failing calls, delaying them or reporting
 * invalid values, then make calls and compare the answers with the simulator's own record of them.
 * One fixture starts a simulator and its stubs for each test, and a derived one turns the keeping
 * of calls off. The last test runs its own simulator to check the record file and the printed
 * values.
 */
#include "backend_sim.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "backend/wire_forms.h"
#include "support/temp_dir.h"

namespace agent::sim {
namespace {

using std::chrono::milliseconds;

// Values are i + 0.5, which a double holds exactly, so they survive conversion to text and back;
// the first is printed as 0.5.
tellurix3::TransferRequest Batch(int values, const std::string& session = "s-1") {
  tellurix3::TransferRequest request;
  request.set_sessionid(session);
  request.set_ip("127.0.0.2");
  request.set_token("0123456789");
  for (int i = 0; i < values; ++i) {
    auto* v = request.add_metricvalues();
    v->set_metric("sys.host.cpu.idle");
    v->set_endpoint("127.0.0.2");
    v->set_value(i + 0.5);
    v->set_timestamp(1700000000);
  }
  return request;
}

class BackendSimTest : public ::testing::Test {
 protected:
  // The parameter lets a derived fixture start the same server with other options, while plain
  // tests use the defaults.
  explicit BackendSimTest(BackendSimOptions options = {}) : sim_(std::move(options)) {}

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test uses stubs that were
    // never created.
    ASSERT_NE(sim_.port(), 0);
    auto channel = grpc::CreateChannel(sim_.address(), grpc::InsecureChannelCredentials());
    transfer_ = tellurix3::Transfer::NewStub(channel);
    hbs_ = tellurix3::HeartBeater::NewStub(channel);
  }

  static void Deadline(grpc::ClientContext& context, milliseconds after = milliseconds(5000)) {
    // gRPC takes a deadline as a point in time, so this must be called right before the call it
    // limits. Without one, a call that gets no answer would hang the test.
    context.set_deadline(std::chrono::system_clock::now() + after);
  }

  grpc::Status Update(const tellurix3::TransferRequest& request, tellurix3::TransferResponse* response,
                      milliseconds deadline = milliseconds(5000)) {
    // A ClientContext serves a single call and must not be reused, which is why each call in these
    // tests has its own.
    grpc::ClientContext context;
    Deadline(context, deadline);
    return transfer_->Update(&context, request, response);
  }

  // Declared before the stubs, so the clients are destroyed before the server they talk to.
  BackendSim sim_;
  std::unique_ptr<tellurix3::Transfer::Stub> transfer_;
  std::unique_ptr<tellurix3::HeartBeater::Stub> hbs_;
};

TEST_F(BackendSimTest, AnswersAndRecordsEveryMethod) {
  const auto request = Batch(3);
  tellurix3::TransferResponse response;
  ASSERT_TRUE(Update(request, &response).ok());
  EXPECT_EQ(response.total(), 3);
  EXPECT_EQ(response.invalid(), 0);
  // Latency is counted in microseconds and must be at least 1 even for a call answered at once.
  EXPECT_GE(response.latency(), 1);
  EXPECT_EQ(response.message(), "ok");
  EXPECT_EQ(response.sessionid(), "s-1");

  tellurix3::HeartbeatAliveRequest alive;
  alive.set_ip("127.0.0.2");
  alive.set_count(7);
  tellurix3::HeartbeatAliveResponse alive_answer;
  {
    grpc::ClientContext context;
    Deadline(context);
    ASSERT_TRUE(hbs_->HeartbeatAlive(&context, alive, &alive_answer).ok());
  }
  EXPECT_EQ(alive_answer.ip(), "127.0.0.2");
  EXPECT_EQ(alive_answer.count(), 7);
  EXPECT_GT(alive_answer.timestamp(), 1700000000);

  tellurix3::KernelLogConfResponse::KlogConf rule;
  rule.set_id(4);
  rule.set_name("oom");
  rule.set_content("Out of memory");
  sim_.SetKernelLogRules({rule});
  tellurix3::KernelLogConfRequest klog;
  klog.set_sessionid("k-1");
  tellurix3::KernelLogConfResponse klog_answer;
  {
    grpc::ClientContext context;
    Deadline(context);
    ASSERT_TRUE(hbs_->KernelLogConf(&context, klog, &klog_answer).ok());
  }
  ASSERT_EQ(klog_answer.klogconfs_size(), 1);
  EXPECT_EQ(klog_answer.klogconfs(0).content(), "Out of memory");
  EXPECT_EQ(klog_answer.sessionid(), "k-1");

  tellurix3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorprocesses()->set_processname("sshd");
  // The items are stored without a session id, so the "m-1" found in the answer must have been
  // copied from the request.
  sim_.SetMonitorItems(items);
  tellurix3::MonitorItemsRequest items_request;
  items_request.set_sessionid("m-1");
  tellurix3::MonitorItemsResponse items_answer;
  {
    grpc::ClientContext context;
    Deadline(context);
    ASSERT_TRUE(hbs_->MonitorItems(&context, items_request, &items_answer).ok());
  }
  EXPECT_EQ(items_answer.monitorports(0), 22u);
  EXPECT_EQ(items_answer.monitorprocesses(0).processname(), "sshd");
  EXPECT_EQ(items_answer.sessionid(), "m-1");

  tellurix3::ReportVersionRequest version;
  version.set_version("2.4.7");
  version.set_sessionid("v-1");
  tellurix3::ReportVersionResponse version_answer;
  {
    grpc::ClientContext context;
    Deadline(context);
    ASSERT_TRUE(hbs_->ReportVersion(&context, version, &version_answer).ok());
  }
  EXPECT_EQ(version_answer.sessionid(), "v-1");

  // The calls above ran one after another, each waiting for its answer, so their recorded order is
  // fixed and can be checked by index.
  const auto calls = sim_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].method, kUpdate);
  EXPECT_EQ(calls[0].json, backend::ToJsonText(request));
  EXPECT_EQ(calls[1].method, "/tellurix3.HeartBeater/HeartbeatAlive");
  EXPECT_EQ(calls[2].method, "/tellurix3.HeartBeater/KernelLogConf");
  EXPECT_EQ(calls[3].method, "/tellurix3.HeartBeater/MonitorItems");
  EXPECT_EQ(calls[4].method, "/tellurix3.HeartBeater/ReportVersion");
  ASSERT_EQ(sim_.UpdateRequests().size(), 1u);
  // Protobuf messages have no equality operator; the differencer compares them field by field.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(sim_.UpdateRequests()[0], request));
  EXPECT_EQ(sim_.AliveRequests().at(0).count(), 7);
  EXPECT_EQ(sim_.VersionRequests().at(0).version(), "2.4.7");
  EXPECT_EQ(sim_.CountCalls(kUpdate), 1u);
}

TEST_F(BackendSimTest, FailsTheNextCallsWithTheChosenCodeAndStillRecordsThem) {
  // The budget of two failures is shared by all methods: the Update uses one, the HeartbeatAlive
  // the other, and the third call succeeds. All three are recorded.
  sim_.FailNext(2, grpc::StatusCode::RESOURCE_EXHAUSTED);
  tellurix3::TransferResponse response;
  EXPECT_EQ(Update(Batch(1), &response).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  tellurix3::HeartbeatAliveResponse alive_answer;
  grpc::ClientContext context;
  Deadline(context);
  EXPECT_EQ(hbs_->HeartbeatAlive(&context, {}, &alive_answer).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);

  EXPECT_TRUE(Update(Batch(1), &response).ok());
  EXPECT_EQ(sim_.Calls().size(), 3u);
}

TEST_F(BackendSimTest, ReportsAtMostTheValuesItReceivedAsInvalid) {
  struct Case {
    int64_t invalid;
    int values;
    int64_t expected;
  } cases[] = {{0, 3, 0}, {2, 3, 2}, {5, 3, 3}, {5, 0, 0}};
  for (const auto& c : cases) {
    sim_.SetInvalid(c.invalid);
    tellurix3::TransferResponse response;
    ASSERT_TRUE(Update(Batch(c.values), &response).ok());
    EXPECT_EQ(response.total(), c.values);
    EXPECT_EQ(response.invalid(), c.expected) << c.invalid << " of " << c.values;

    tellurix3::TransferStringRequest strings;
    for (int i = 0; i < c.values; ++i) strings.add_metricvalues()->set_value("up");
    tellurix3::TransferStringResponse string_answer;
    grpc::ClientContext context;
    Deadline(context);
    ASSERT_TRUE(transfer_->StringUpdate(&context, strings, &string_answer).ok());
    EXPECT_EQ(string_answer.invalid(), c.expected) << c.invalid << " of " << c.values;
  }
}

TEST_F(BackendSimTest, ADelayLongerThanTheDeadlineFailsTheCall) {
  // The delay stays in force for both calls. A deadline of 20 ms runs out before the 200 ms are
  // over, while 10 seconds leaves ample room, and the reported latency then includes the delay:
  // 200 ms are 200000 microseconds.
  sim_.SetDelay(milliseconds(200));
  tellurix3::TransferResponse response;
  EXPECT_EQ(Update(Batch(1), &response, milliseconds(20)).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(Update(Batch(1), &response, milliseconds(10000)).ok());
  EXPECT_GE(response.latency(), 200000);  // microseconds
}

TEST_F(BackendSimTest, WaitForCallsAndShutdown) {
  // With no call made yet, the wait must give up after its 10 ms and return false. Below, the
  // count has already been reached when the wait begins, so it must return true.
  EXPECT_FALSE(sim_.WaitForCalls(kUpdate, 1, milliseconds(10)));
  tellurix3::TransferResponse response;
  ASSERT_TRUE(Update(Batch(1), &response).ok());
  EXPECT_TRUE(sim_.WaitForCalls(kUpdate, 1, milliseconds(10)));

  sim_.Shutdown();
  // The expected code tells a server that is gone from one that is slow, which would give
  // DEADLINE_EXCEEDED.
  EXPECT_EQ(Update(Batch(1), &response, milliseconds(2000)).error_code(), grpc::StatusCode::UNAVAILABLE);
}

BackendSimOptions Sink() {
  BackendSimOptions options;
  options.keep_calls = false;
  return options;
}

// Runs the same server and stubs with keep_calls off.
class BackendSinkTest : public BackendSimTest {
 protected:
  BackendSinkTest() : BackendSimTest(Sink()) {}
};

TEST_F(BackendSinkTest, AnswersAndCountsButKeepsNothing) {
  tellurix3::TransferResponse response;
  ASSERT_TRUE(Update(Batch(3), &response).ok());
  EXPECT_EQ(response.total(), 3);
  ASSERT_TRUE(Update(Batch(1), &response).ok());
  // Waiting and counting must work without the list of calls, so the counter has to be kept apart
  // from the recorded requests.
  EXPECT_TRUE(sim_.WaitForCalls(kUpdate, 2, milliseconds(10)));
  EXPECT_EQ(sim_.CountCalls(kUpdate), 2u);
  EXPECT_TRUE(sim_.Calls().empty());
  EXPECT_TRUE(sim_.UpdateRequests().empty());
}

TEST(BackendSimRecord, WritesOneJsonLinePerCallWithItsTimePeerAndAnswerAndPrintsTheValues) {
  testing::TempDir dir;
  const std::string file = dir / "calls.jsonl";
  ::testing::internal::CaptureStdout();
  // Taken before the simulator starts and again after it is gone, so each receive time must lie
  // between the two. Both are cut to whole milliseconds in the same way, so equal values are
  // allowed.
  const int64_t before_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    // Port 0 lets the system choose a free port, and address() supplies the one to connect to. The
    // enclosing block ends the simulator's life before its printed output and record file are
    // read.
    BackendSim sim({.listen = "127.0.0.1:0", .print_values = true, .record_file = file});
    sim.FailNext(1);
    auto stub = tellurix3::Transfer::NewStub(grpc::CreateChannel(sim.address(), grpc::InsecureChannelCredentials()));
    for (int i = 0; i < 2; ++i) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + milliseconds(5000));
      tellurix3::TransferResponse response;
      // Only the first call, with i = 0, meets the injected failure. No code was given for it, and
      // the record checked below shows UNAVAILABLE as the default.
      EXPECT_EQ(stub->Update(&context, Batch(1, "s-" + std::to_string(i)), &response).ok(), i == 1);
    }
  }
  const int64_t after_ms =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The same line is expected twice because the values of the failed call are printed too.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "sys.host.cpu.idle endpoint=127.0.0.2 tags= value=0.5 timestamp=1700000000\n"
            "sys.host.cpu.idle endpoint=127.0.0.2 tags= value=0.5 timestamp=1700000000\n");

  std::istringstream lines(testing::ReadFile(file));
  std::vector<nlohmann::json> calls;
  // Each line is parsed by itself, so a record spread over several lines would make the parser
  // throw.
  for (std::string line; std::getline(lines, line);) calls.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(calls.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const auto& call = calls[static_cast<size_t>(i)];
    EXPECT_EQ(call["method"], kUpdate);
    EXPECT_GE(call["received_ms"].get<int64_t>(), before_ms);
    EXPECT_LE(call["received_ms"].get<int64_t>(), after_ms);
    // The address the call came from, as gRPC names it.
    EXPECT_THAT(call["peer"].get<std::string>(), ::testing::StartsWith("ipv4:127.0.0.1:"));
    // Comparing parsed JSON ignores the order of keys and the spacing; the session id tells the
    // two requests apart and so proves their order.
    EXPECT_EQ(call["request"], nlohmann::json::parse(backend::ToJsonText(Batch(1, "s-" + std::to_string(i)))));
  }
  // The injected failure is recorded with the code it was answered with.
  EXPECT_EQ(calls[0]["code"], static_cast<int>(grpc::StatusCode::UNAVAILABLE));
  // Zero is the gRPC code for OK.
  EXPECT_EQ(calls[1]["code"], 0);
}

}  // namespace
}  // namespace agent::sim
