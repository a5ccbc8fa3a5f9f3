#include "backend/transfer_client.h"

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <regex>

#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include "backend_sim.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"
#include "support/log_capture.h"
#include "support/scoped_config.h"
#include "support/static_name_service.h"
#include "support/uuid_pattern.h"

namespace agent::backend {
namespace {

using namespace std::chrono_literals;
using agent::sim::BackendSim;
using agent::testing::ScopedConfig;
using agent::testing::StaticNameService;
using nlohmann::json;
using sim::kStringUpdate;
using sim::kUpdate;

constexpr char kAgentIp[] = "127.0.0.2";
constexpr char kToken[] = "0123456789";
using testing::kUuidV4;

// The values differ in tags and number, so a lost, repeated or reordered entry shows when batches
// are compared. The one at index 2, for example, carries cpu=cpu2 and 2.5.
std::vector<MetricValue> Values(int n) {
  std::vector<MetricValue> values(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i].set_metric("sys.host.cpu.idle");
    values[i].set_endpoint(kAgentIp);
    values[i].set_tags("cpu=cpu" + std::to_string(i));
    values[i].set_value(static_cast<double>(i) + 0.5);
    values[i].set_timestamp(1700000000);
    values[i].set_metrictype("gauge");
    values[i].set_frequency(60);
  }
  return values;
}

// A request as a local program would hand it in for forwarding. Its default token differs from
// kToken, so tests can tell which of the two was sent.
tellurix3::TransferRequest Forwarded(int n, std::string session = "sid-1", std::string token = "local-tokn") {
  tellurix3::TransferRequest request;
  request.set_sessionid(std::move(session));
  request.set_token(std::move(token));
  for (const auto& v : Values(n)) *request.add_metricvalues() = v;
  return request;
}

// The gauge {connections="TransferCreate"} as exported, or -1 when absent.
double TransferCreateGauge(const metrics::GaugeRegistry& gauges) {
  for (const auto& family : gauges.registry()->Collect()) {
    if (family.name != "transfer_connections_create") continue;
    EXPECT_EQ(family.help, "connections create nums");
    for (const auto& m : family.metric)
      if (m.label.size() == 1 && m.label[0].name == "connections" && m.label[0].value == "TransferCreate")
        return m.gauge.value;
  }
  // A connection count is never negative, so -1 makes a missing gauge fail the comparison, where 0
  // could pass for a real value.
  return -1;
}

class TransferClientTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // One-call connections honour proxies from the environment; tests talk
    // to loopback servers only.
    for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) unsetenv(name);
  }

  TransferClientTest() {
    names_.Set("transferns", {main_.address()});
    names_.Set("transfergray", {gray_.address()});
  }

  // Publishes a configuration with the agent's address and `timeout`.
  void Configure(int64_t timeout, std::string transfer_addr = "") {
    // emplace destroys the ScopedConfig already held before it builds the next, so two never
    // overlap when a test configures again after SetUp.
    config_.emplace([&](config::GlobalConfig& c) {
      c.Ip = kAgentIp;
      c.Transfer.Timeout = timeout;
      c.Transfer.Addr = transfer_addr;
    });
  }
  void SetUp() override { Configure(5); }

  metrics::Statistics stats_;
  metrics::GaugeRegistry gauges_;
  BackendSim main_, gray_;
  StaticNameService names_;
  GrpcCache pool_{&names_};
  TransferClient client_{pool_, &names_, kToken, stats_, gauges_};
  std::optional<ScopedConfig> config_;
};

TEST_F(TransferClientTest, OwnRequestsCarryAFreshEnvelope) {
  const auto values = Values(3);
  std::vector<StringMetricValue> strings(2);
  strings[0].set_metric("sys.host.os");
  strings[0].set_value("Linux");
  strings[1].set_metric("sys.host.kernel");
  strings[1].set_value("6.1");

  // Update and StringUpdate have different request types; Sent holds the fields the checks need
  // from both, so one loop can cover all three methods.
  struct Sent {
    std::string session, ip, token;
    int values;
  };
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>()> send;
    std::function<std::vector<Sent>()> received;
  };
  auto updates = [](BackendSim& sim) {
    std::vector<Sent> out;
    for (const auto& r : sim.UpdateRequests()) out.push_back({r.sessionid(), r.ip(), r.token(), r.metricvalues_size()});
    return out;
  };
  const Case cases[] = {
      {"Update", [&] { return client_.Update(values, 0); }, [&] { return updates(main_); }},
      {"UpdateGray", [&] { return client_.UpdateGray(values); }, [&] { return updates(gray_); }},
      {"StringUpdate", [&] { return client_.StringUpdate(strings); },
       [&] {
         std::vector<Sent> out;
         for (const auto& r : main_.StringUpdateRequests())
           out.push_back({r.sessionid(), r.ip(), r.token(), r.metricvalues_size()});
         return out;
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.send().has_value()) << c.name;
    ASSERT_TRUE(c.send().has_value()) << c.name;
    const auto sent = c.received();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    for (const auto& s : sent) {
      EXPECT_TRUE(std::regex_match(s.session, kUuidV4)) << c.name << ": " << s.session;
      EXPECT_EQ(s.ip, kAgentIp) << c.name;
      EXPECT_EQ(s.token, kToken) << c.name;
    }
    EXPECT_NE(sent[0].session, sent[1].session) << c.name << ": each call gets a new session id";
  }
  // The values arrive whole and in order.
  const auto got = main_.UpdateRequests().front();
  ASSERT_EQ(got.metricvalues_size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got.metricvalues(i).SerializeAsString(), values[static_cast<std::size_t>(i)].SerializeAsString());
  }
  EXPECT_EQ(main_.StringUpdateRequests().front().metricvalues(1).value(), "6.1");
}

// Every call carries the batch whole, and the caller gets it back as it was
// for a retry or the spill.
TEST_F(TransferClientTest, EachRequestCarriesTheWholeBatchAndLeavesItAsItWas) {
  const auto expected = Values(3);
  auto values = Values(3);
  // The second argument is the attempt number, 0 for the first try and 1 for a retry. Both must
  // send all three values; a batch moved into the first request would leave the second one empty.
  ASSERT_TRUE(client_.Update(values, 0).has_value());
  ASSERT_TRUE(client_.Update(values, 1).has_value());
  ASSERT_TRUE(client_.UpdateGray(values).has_value());
  auto requests = main_.UpdateRequests();
  for (const auto& r : gray_.UpdateRequests()) requests.push_back(r);
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    ASSERT_EQ(r.metricvalues_size(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r.metricvalues(i).SerializeAsString(), expected[static_cast<std::size_t>(i)].SerializeAsString());
    }
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(values[i].SerializeAsString(), expected[i].SerializeAsString());
}

TEST_F(TransferClientTest, UpdateOfNothingNeitherLooksUpNorConnects) {
  // An empty batch counts as success and returns before the lookup, so it causes no traffic and
  // leaves no pool entry.
  EXPECT_TRUE(client_.Update({}, 0).has_value());
  EXPECT_EQ(names_.lookups(), 0);
  EXPECT_TRUE(pool_.GetConnNums().empty());
  EXPECT_EQ(main_.CountCalls(kUpdate), 0u);
}

TEST_F(TransferClientTest, ConfiguredTransferAddrBypassesTheNameService) {
  BackendSim fixed;
  // Update, StringUpdate and ThirdPartUpload all take the configured address, which makes two
  // Update calls and one StringUpdate on the fixed server. A lookup count of 0 shows that the name
  // service is not even asked.
  Configure(5, fixed.address());
  ASSERT_TRUE(client_.Update(Values(2), 0).has_value());
  ASSERT_TRUE(client_.StringUpdate(std::vector<StringMetricValue>(1)).has_value());
  auto request = Forwarded(2);
  ASSERT_TRUE(client_.ThirdPartUpload(request, 0).status.has_value());
  EXPECT_EQ(names_.lookups(), 0);
  EXPECT_EQ(fixed.CountCalls(kUpdate), 2u);
  EXPECT_EQ(fixed.CountCalls(kStringUpdate), 1u);
  EXPECT_EQ(main_.Calls().size(), 0u);
}

TEST_F(TransferClientTest, NoServerMeansNoAddress) {
  StaticNameService empty;
  GrpcCache pool(&empty);
  // An empty server list and an absent name service must look the same to the caller. The error
  // texts are compared whole, so their exact spelling matters, and the gray methods have a text of
  // their own.
  TransferClient with_empty(pool, &empty, kToken, stats_, gauges_);
  TransferClient without(pool, nullptr, kToken, stats_, gauges_);
  auto request = Forwarded(1);
  for (TransferClient* client : {&with_empty, &without}) {
    EXPECT_EQ(client->Update(Values(1), 0).error(), "get transfer addr from zk failed");
    EXPECT_EQ(client->StringUpdate(std::vector<StringMetricValue>(1)).error(), "get transfer addr from zk failed");
    EXPECT_EQ(client->UpdateGray(Values(1)).error(), "get UpdateGary addr from zk failed");
    EXPECT_EQ(client->ThirdPartUpload(request, 0).status.error(), "get transfer addr from zk failed");
    EXPECT_EQ(client->ThirdPartGrayUpload(request, 0).status.error(), "get UpdateGary addr from zk failed");
  }
  EXPECT_TRUE(pool.GetConnNums().empty());
}

TEST_F(TransferClientTest, UpdateReusesItsConnectionAndCountsDials) {
  const int64_t created = stats_.TransferCreateGrpcConnections;
  const int64_t success = stats_.TransferSuccessNum;
  ASSERT_TRUE(client_.Update(Values(3), 0).has_value());
  ASSERT_TRUE(client_.Update(Values(4), 1).has_value());
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, created + 1) << "the second call reuses the first's connection";
  EXPECT_EQ(TransferCreateGauge(gauges_), static_cast<double>(stats_.TransferCreateGrpcConnections));
  // The success counter grows by values, not calls: 3 + 4 = 7.
  EXPECT_EQ(stats_.TransferSuccessNum, success + 7);
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{main_.address(), 1}}));
}

// The server a call goes to is the one looked up for it, even while a
// connection to another one is idle: a transfer server that registers (or
// comes back) gets values at once.
TEST_F(TransferClientTest, UpdateGoesToTheServerLookedUpNotToAnIdleConnection) {
  BackendSim returning;
  ASSERT_TRUE(client_.Update(Values(1), 0).has_value());
  ASSERT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{main_.address(), 1}}));

  names_.Set("transferns", {returning.address(), main_.address()});  // looked up first from now on
  ASSERT_TRUE(client_.Update(Values(2), 0).has_value());
  EXPECT_EQ(returning.CountCalls(kUpdate), 1u);
  EXPECT_EQ(main_.CountCalls(kUpdate), 1u);
  // The idle connection to main_ is neither used nor closed; the pool now holds one for each
  // server.
  EXPECT_EQ(pool_.GetConnNums(), (std::map<std::string, int64_t>{{main_.address(), 1}, {returning.address(), 1}}));
}

TEST_F(TransferClientTest, FailedUpdateClearsTheServersConnections) {
  ASSERT_TRUE(client_.Update(Values(1), 0).has_value());
  ASSERT_EQ(pool_.GetConnNums()[main_.address()], 1);

  const int64_t success = stats_.TransferSuccessNum;
  // After a failed call the server's entry is cleared from the pool, so the retry cannot pick up
  // an old connection to a server that may be down. The failed batch must not raise the success
  // count.
  main_.FailNext(1);
  const auto failed = client_.Update(Values(2), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("Unavailable"), std::string::npos) << failed.error();
  EXPECT_TRUE(pool_.GetConnNums().empty()) << "the failed server's entry is gone and its connection closed";
  EXPECT_EQ(stats_.TransferSuccessNum, success);

  // The retry dials afresh.
  const int64_t created = stats_.TransferCreateGrpcConnections;
  ASSERT_TRUE(client_.Update(Values(2), 1).has_value());
  EXPECT_EQ(stats_.TransferCreateGrpcConnections, created + 1);
  EXPECT_EQ(main_.CountCalls(kUpdate), 3u);
}

TEST_F(TransferClientTest, LatenciesFollowTheServersAnswers) {
  stats_.TransferMaxLatency = 0;
  main_.SetDelay(20ms);
  ASSERT_TRUE(client_.Update(Values(1), 0).has_value());
  // The delay of 20 ms is 20000 microseconds, hence the bound below. The second call, without a
  // delay, lowers the current value and must leave the maximum alone.
  const int64_t slow = stats_.TransferCurrentLatency;
  EXPECT_GE(slow, 20000) << "the sim reports microseconds";
  EXPECT_EQ(stats_.TransferMaxLatency, slow);

  main_.SetDelay(0ms);
  ASSERT_TRUE(client_.Update(Values(1), 0).has_value());
  EXPECT_LT(stats_.TransferCurrentLatency, slow);
  EXPECT_EQ(stats_.TransferMaxLatency, slow) << "the maximum never falls";
}

TEST_F(TransferClientTest, ExpiredDeadlineFailsWithoutSending) {
  for (int64_t timeout : {0, -3}) {
    Configure(timeout);
    auto request = Forwarded(1);
    const std::vector<std::pair<const char*, std::expected<void, std::string>>> results = {
        {"Update", client_.Update(Values(1), 0)},
        {"UpdateGray", client_.UpdateGray(Values(1))},
        {"StringUpdate", client_.StringUpdate(std::vector<StringMetricValue>(1))},
        {"ThirdPartUpload", client_.ThirdPartUpload(request, 0).status},
        {"ThirdPartGaryUpload", client_.ThirdPartGrayUpload(request, 0).status},
    };
    for (const auto& [name, result] : results) {
      ASSERT_FALSE(result.has_value()) << name << " timeout " << timeout;
      EXPECT_NE(result.error().find("DeadlineExceeded"), std::string::npos) << name << ": " << result.error();
    }
  }
  EXPECT_EQ(main_.Calls().size() + gray_.Calls().size(), 0u);
}

TEST_F(TransferClientTest, SlowServerFailsAtTheDeadline) {
  Configure(1);
  // The server would answer after 10 s and the deadline is 1 s; the bound of 5 s leaves slack for
  // a slow machine and still tells the two apart.
  main_.SetDelay(10s);
  const auto start = std::chrono::steady_clock::now();
  const auto result = client_.Update(Values(1), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("DeadlineExceeded"), std::string::npos) << result.error();
  EXPECT_LT(took, 5s) << "the call must give up at its deadline, not wait for the answer";
}

// One forwarding scenario. `error` is compared with the returned status and `result` with the
// whole JSON answer, so an unexpected key makes a case fail just as a missing one does.
struct UploadCase {
  const char* name;
  std::function<void(TransferClientTest&)> setup;  // may be empty
  tellurix3::TransferRequest request;
  std::optional<std::string> error;  // nullopt: success
  json result;
};

class ThirdPartUploadTest : public TransferClientTest {
 protected:
  // Runs the cases in turn on one fixture. The configuration and both address lists are set again
  // before each case, since a setup function may have changed them, and the invalid counts are
  // reset after it.
  void Run(const std::vector<UploadCase>& cases, bool gray) {
    for (const auto& c : cases) {
      Configure(5);
      names_.Set("transferns", {main_.address()});
      names_.Set("transfergray", {gray_.address()});
      if (c.setup) c.setup(*this);
      // The upload fills missing fields in place, so it gets a copy and the case table stays as
      // written.
      auto request = c.request;
      const auto out = gray ? client_.ThirdPartGrayUpload(request, 0) : client_.ThirdPartUpload(request, 0);
      EXPECT_EQ(out.status.has_value(), !c.error.has_value()) << c.name;
      if (c.error && !out.status) {
        EXPECT_EQ(out.status.error(), *c.error) << c.name;
      }
      EXPECT_EQ(out.result, c.result) << c.name << ": " << out.result.dump();
      main_.SetInvalid(0);
      gray_.SetInvalid(0);
    }
  }
  static void Invalid(TransferClientTest& t, int64_t n) {
    t.main_.SetInvalid(n);
    t.gray_.SetInvalid(n);
  }
};

TEST_F(ThirdPartUploadTest, ResultCodes) {
  // An empty batch succeeds and still carries a Message and a RetCode. A partly rejected batch
  // succeeds too, with Valid = 10 - 3 = 7 and no RetCode, but when all 10 are rejected the status
  // is an error. Invalid appears in the cases where the server rejected values and is absent from
  // the others.
  const std::vector<UploadCase> cases = {
      {"all valid", {}, Forwarded(10), std::nullopt, {{"Total", 10}, {"Valid", 10}, {"SessionId", "sid-1"}}},
      {"empty point",
       {},
       Forwarded(0),
       std::nullopt,
       {{"Total", 0}, {"Valid", 0}, {"SessionId", "sid-1"}, {"Message", "empty point"}, {"RetCode", 110104}}},
      {"no address",
       [](TransferClientTest& t) { t.names_.Set("transferns", {}); },
       Forwarded(2),
       "get transfer addr from zk failed",
       {{"Total", 2},
        {"Valid", 0},
        {"SessionId", "sid-1"},
        {"Message", "get transfer addr from zk failed"},
        {"RetCode", 110105}}},
      {"dial error",
       [](TransferClientTest& t) {
         t.Configure(5, "ipv4:abc");  // a target gRPC cannot parse
       },
       Forwarded(2),
       "invalid target \"ipv4:abc\"",
       {{"Total", 2},
        {"Valid", 0},
        {"SessionId", "sid-1"},
        {"Message", "invalid target \"ipv4:abc\""},
        {"RetCode", 110106}}},
      {"empty token",
       {},
       Forwarded(2, "sid-1", ""),
       "Third part request token is empty",
       {{"Total", 2},
        {"Valid", 0},
        {"SessionId", "sid-1"},
        {"Message", "Third part request token is empty"},
        {"RetCode", 110107}}},
      {"call fails",
       [](TransferClientTest& t) { t.main_.FailNext(1); },
       Forwarded(2),
       "rpc error: code = Unavailable desc = backend-sim: injected failure",
       {{"Total", 2},
        {"Valid", 0},
        {"SessionId", "sid-1"},
        {"Message", "rpc error: code = Unavailable desc = backend-sim: injected failure"},
        {"RetCode", 110108}}},
      {"3 of 10 invalid",
       [](TransferClientTest& t) { Invalid(t, 3); },
       Forwarded(10),
       std::nullopt,
       {{"Total", 10},
        {"Valid", 7},
        {"Invalid", 3},
        {"SessionId", "sid-1"},
        {"Message", "points total:10,invalid num:3"}}},
      {"all invalid",
       [](TransferClientTest& t) { Invalid(t, 10); },
       Forwarded(10),
       "points total:10,invalid num:10",
       {{"Total", 10},
        {"Valid", 0},
        {"Invalid", 10},
        {"SessionId", "sid-1"},
        {"Message", "points total:10,invalid num:10"},
        {"RetCode", 110109}}},
  };
  // Four cases reach the server: all valid, call fails, 3 of 10 invalid and all invalid. The
  // others end before the call, the empty batch included.
  Run(cases, false);
  // Only the calls that got past the token check reached the server.
  EXPECT_EQ(main_.CountCalls(kUpdate), 4u);
}

TEST_F(ThirdPartUploadTest, GrayResults) {
  // The gray answer has a shape of its own: the key is SessionID, not SessionId, there is no
  // RetCode, and Invalid is present even when it is 0. Valid is left out when nothing was
  // accepted. With no address, the Message differs from the error in the status.
  const std::vector<UploadCase> cases = {
      {"all valid",
       {},
       Forwarded(10),
       std::nullopt,
       {{"Total", 10}, {"Valid", 10}, {"Invalid", 0}, {"SessionID", "sid-1"}}},
      {"empty point", {}, Forwarded(0), std::nullopt, {{"Total", 0}, {"Invalid", 0}, {"SessionID", "sid-1"}}},
      {"no address",
       [](TransferClientTest& t) { t.names_.Set("transfergray", {}); },
       Forwarded(2),
       "get UpdateGary addr from zk failed",
       {{"Total", 2}, {"Invalid", 0}, {"SessionID", "sid-1"}, {"Message", "get transfer addr from zk failed"}}},
      {"empty token",
       {},
       Forwarded(2, "sid-1", ""),
       "Third part request token is empty",
       {{"Total", 2}, {"Invalid", 0}, {"SessionID", "sid-1"}, {"Message", "Third part request token is empty"}}},
      {"3 of 10 invalid",
       [](TransferClientTest& t) { Invalid(t, 3); },
       Forwarded(10),
       std::nullopt,
       {{"Total", 10},
        {"Valid", 7},
        {"Invalid", 3},
        {"SessionID", "sid-1"},
        {"Message", "points total:10,invalid num:3"}}},
      {"all invalid",
       [](TransferClientTest& t) { Invalid(t, 10); },
       Forwarded(10),
       "points total:10,invalid num:10",
       {{"Total", 10}, {"Invalid", 10}, {"SessionID", "sid-1"}, {"Message", "points total:10,invalid num:10"}}},
  };
  Run(cases, true);
  // The three calls come from all valid, 3 of 10 invalid and all invalid; gray traffic must not
  // reach main_.
  EXPECT_EQ(gray_.CountCalls(kUpdate), 3u);
  EXPECT_EQ(main_.Calls().size(), 0u);
}

TEST_F(TransferClientTest, ForwardedRequestKeepsCallerFieldsAndFillsMissingOnes) {
  auto given = Forwarded(2, "caller-session", "local-tokn");
  given.set_ip("127.0.0.9");
  ASSERT_TRUE(client_.ThirdPartUpload(given, 0).status.has_value());

  // This request lacks both ip and session id. The client fills them into the caller's object, but
  // the result shows the session id from before the filling, so the two differ.
  auto bare = Forwarded(2, "", "local-tokn");
  const auto out = client_.ThirdPartUpload(bare, 0);
  ASSERT_TRUE(out.status.has_value());
  EXPECT_EQ(out.result["SessionId"], "") << "the result shows the session id as the caller gave it";
  EXPECT_EQ(bare.ip(), kAgentIp) << "filled in place";
  EXPECT_TRUE(std::regex_match(bare.sessionid(), kUuidV4));

  const auto sent = main_.UpdateRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ip(), "127.0.0.9");
  EXPECT_EQ(sent[0].sessionid(), "caller-session");
  EXPECT_EQ(sent[1].ip(), kAgentIp);
  EXPECT_EQ(sent[1].sessionid(), bare.sessionid());
  for (const auto& r : sent) EXPECT_EQ(r.token(), "local-tokn") << "never the agent's token";
}

TEST_F(TransferClientTest, ForwardingCountsValuesAndRejections) {
  struct Counters {
    std::atomic<int64_t>& success;
    std::atomic<int64_t>& invalid;
  };
  const std::vector<std::pair<bool, Counters>> kinds = {
      {false, {stats_.ThirdPartSuccessNum, stats_.ThirdPartInvalidPoints}},
      {true, {stats_.ThirdPartGraySuccessNum, stats_.ThirdPartGrayInvalidPoints}},
  };
  for (const auto& [gray, counters] : kinds) {
    auto send = [&, gray = gray](int n) {
      auto request = Forwarded(n);
      return gray ? client_.ThirdPartGrayUpload(request, 0) : client_.ThirdPartUpload(request, 0);
    };
    BackendSim& sim = gray ? gray_ : main_;
    const int64_t before = counters.success;
    // The invalid counter holds a last value rather than a sum: an answer that rejects nothing
    // leaves 3 in place. Success counts all values of an answered request, rejected ones included,
    // so 10 + 5 adds 15 and not 12.
    sim.SetInvalid(3);
    ASSERT_TRUE(send(10).status.has_value());
    EXPECT_EQ(counters.invalid, 3);
    sim.SetInvalid(0);
    ASSERT_TRUE(send(5).status.has_value());
    EXPECT_EQ(counters.invalid, 3) << "kept from the last answer that rejected values";
    EXPECT_EQ(counters.success, before + 15);
  }
}

TEST_F(TransferClientTest, OnlyFirstAttemptsLogTheRequestAndNoLineCarriesTheToken) {
  testing::LogCapture log;
  ASSERT_TRUE(client_.Update(Values(2), 0));
  ASSERT_TRUE(client_.Update(Values(2), 1));  // a retry of the same batch
  ASSERT_TRUE(client_.UpdateGray(Values(1)));
  // Unlike Update, an empty StringUpdate still goes out and is logged, as the count of 1 below
  // shows.
  ASSERT_TRUE(client_.StringUpdate({}));
  auto forwarded = Forwarded(1);
  ASSERT_TRUE(client_.ThirdPartUpload(forwarded, 0).status);

  const std::string lines = log.Lines();
  auto count = [&](const std::string& what) {
    int n = 0;
    for (auto at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++n;
    return n;
  };
  // Update logs its request on attempt 0 and its response on both attempts, hence 1 and 2.
  EXPECT_EQ(count("[DEBUG][grpc][Update] request to transfer: " + main_.address() + ",body: "), 1) << lines;
  EXPECT_EQ(count("[DEBUG][grpc][Update] response from transfer: "), 2) << lines;
  EXPECT_EQ(count("[INFO][grpc][UpdateGary] request to transfer: "), 1) << lines;
  EXPECT_EQ(count("[INFO][grpc][StringUpdate] request to transfer: "), 1) << lines;
  EXPECT_EQ(count("[INFO][grpc][ThirdPartUpdate] request to transfer: "), 1) << lines;
  // Log lines about a request include its body, so the token has to be kept out of the text before
  // it is written. Both the agent's and the caller's are looked for.
  EXPECT_EQ(lines.find(kToken), std::string::npos) << "the agent token is a secret";
  EXPECT_EQ(lines.find(forwarded.token()), std::string::npos) << "so is a local program's";
}

TEST(RaiseMax, ConcurrentRaisesKeepTheLargest) {
  std::atomic<int64_t> max{5};
  metrics::RaiseMax(max, 3);
  EXPECT_EQ(max, 5);
  {
    // Thread t raises with v * 4 + t, so the four together cover 0 to 39999 without repeats. A
    // raise that compared and stored in two separate steps could let a smaller value overwrite a
    // larger one. The largest, 9999 * 4 + 3 = 39999, comes from thread 3.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&max, t] {
        for (int64_t v = 0; v < 10000; ++v) metrics::RaiseMax(max, v * 4 + t);
      });
  }
  // The jthreads are joined at the end of the block, so the maximum is final here.
  EXPECT_EQ(max, 9999 * 4 + 3);
}

}  // namespace
}  // namespace agent::backend
