// The heartbeat client and the agent's two heartbeat tasks, against the
// backend stand-in over gRPC on loopback.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/grpc_cache.h"
#include "backend/hbs_client.h"
#include "backend/heartbeat_tasks.h"
#include "backend_sim.h"
#include "config/config.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"
#include "support/log_capture.h"
#include "support/scoped_config.h"
#include "support/static_name_service.h"
#include "support/uuid_pattern.h"
#include "support/virtual_timer.h"

namespace agent::backend {
namespace {

using namespace std::chrono_literals;
using sim::kHeartbeatAlive;
using sim::kReportVersion;

using testing::kUuidV4;

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { names_.Set("heartbeatns", {sim_.address()}); }

  testing::ScopedConfig config_{[](config::GlobalConfig& c) {
    c.Ip = "127.0.0.2";
    c.Heartbeat.Timeout = 5;
  }};

  metrics::Statistics stats_;
  metrics::GaugeRegistry gauges_;
  sim::BackendSim sim_;
  testing::StaticNameService names_;
  GrpcCache pool_{&names_};
  HbsClient hbs_{pool_, stats_, gauges_};
};

TEST_F(HeartbeatTest, EachCallCarriesTheAgentsAddressAndAFreshSession) {
  tellurix3::KernelLogConfResponse::KlogConf rule;
  rule.set_id(7);
  rule.set_name("oom");
  rule.set_content("Out of memory");
  rule.set_shortname("oom");
  sim_.SetKernelLogRules({rule});
  tellurix3::MonitorItemsResponse items;
  items.add_monitorports(22);
  items.add_monitorprocesses()->set_processname("sshd");
  sim_.SetMonitorItems(items);

  ASSERT_TRUE(hbs_.ReportVersion("127.0.0.2", "2.4.7"));
  auto alive = hbs_.MineHeartbeatAlive(5, "127.0.0.2");
  ASSERT_TRUE(alive) << alive.error();
  EXPECT_EQ(alive->count(), 5);
  EXPECT_EQ(alive->ip(), "127.0.0.2");
  auto rules = hbs_.MineKernelLogKeywords("127.0.0.3");
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->klogconfs_size(), 1);
  EXPECT_EQ(rules->klogconfs(0).content(), "Out of memory");
  auto plugins = hbs_.MinePlugins("127.0.0.4");
  ASSERT_TRUE(plugins) << plugins.error();
  EXPECT_EQ(plugins->monitorports_size(), 1);
  EXPECT_EQ(plugins->monitorprocesses(0).processname(), "sshd");

  auto versions = sim_.VersionRequests();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].ip(), "127.0.0.2");
  EXPECT_EQ(versions[0].version(), "2.4.7");
  auto alives = sim_.AliveRequests();
  ASSERT_EQ(alives.size(), 1u);
  EXPECT_EQ(alives[0].count(), 5);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(alives[0].timestamp()), static_cast<double>(now), 5);
  EXPECT_TRUE(std::regex_match(versions[0].sessionid(), kUuidV4)) << versions[0].sessionid();
  // Two calls of one client must not share a session id; the pattern check alone would not notice
  // an id that is made once and reused.
  EXPECT_NE(versions[0].sessionid(), alives[0].sessionid());
}

TEST_F(HeartbeatTest, CountsOnlyNewlyDialledConnections) {
  const int64_t before = stats_.HbsCreateGrpcConnections.load();
  ASSERT_TRUE(hbs_.MineHeartbeatAlive(1, "127.0.0.2"));
  EXPECT_EQ(stats_.HbsCreateGrpcConnections.load(), before + 1);
  // In a prometheus family, Add with labels already present returns the existing gauge, so this
  // reads the exported value without creating a second one.
  EXPECT_EQ(gauges_.hbs_conn_created().Add({{"connections", "HbsCreate"}}).Value(), static_cast<double>(before + 1));
  ASSERT_TRUE(hbs_.MineHeartbeatAlive(2, "127.0.0.2"));  // reuses the pooled connection
  EXPECT_EQ(stats_.HbsCreateGrpcConnections.load(), before + 1);
}

TEST_F(HeartbeatTest, FailuresAreReturnedWithinTheDeadline) {
  // The third case empties the server list and nothing puts it back, so it has to come last. The
  // slow server needs 1.5 s against a limit of 1 s, so the client gives up first.
  struct Case {
    const char* what;
    int64_t timeout;
    std::chrono::milliseconds delay;
    bool servers;
    const char* error;
  } cases[] = {
      {"timeout 0 fails at once", 0, 0ms, true, "DeadlineExceeded"},
      {"slow server", 1, 1500ms, true, "DeadlineExceeded"},
      {"no heartbeat server", 5, 0ms, false, "empty"},
  };
  for (const auto& c : cases) {
    config::Update([&](config::GlobalConfig& cfg) { cfg.Heartbeat.Timeout = c.timeout; });
    sim_.SetDelay(c.delay);
    if (!c.servers) names_.Set("heartbeatns", {});
    auto alive = hbs_.MineHeartbeatAlive(1, "127.0.0.2");
    ASSERT_FALSE(alive) << c.what;
    EXPECT_NE(alive.error().find(c.error), std::string::npos) << c.what << ": " << alive.error();
  }
}

TEST_F(HeartbeatTest, AliveSignalsAreNumberedAndFailedCountsAreNotResent) {
  // The two failures use up counts 1 and 2. With a limit of 3 the third signal succeeds and the
  // numbering starts over, giving 1, 2, 3, 1, 2, 3, 1 in seven calls.
  sim_.FailNext(2);
  testing::LogCapture log;
  testing::VirtualTimer timer;
  {
    // The jthread asks its task to stop and joins it when the block ends, so the requests and the
    // timer are read below with no thread still adding to them. The task may send more than the
    // seven awaited signals before it sees the stop.
    std::jthread task([&](std::stop_token stop) {
      UpdateHeartbeatAlive(stop, hbs_, AliveOptions{.alive_interval = 30, .count_limit = 3}, timer);
    });
    ASSERT_TRUE(sim_.WaitForCalls(kHeartbeatAlive, 7, 20s));
  }
  auto alives = sim_.AliveRequests();
  ASSERT_GE(alives.size(), 7u);
  const int64_t want[] = {1, 2, 3, 1, 2, 3, 1};  // counts 1 and 2 failed and were not sent again
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(alives[i].count(), want[i]) << i;
  EXPECT_EQ(timer.Elapsed() % 30s, 0s) << "signals go out on the 30-second period";

  const std::string lines = log.Lines();
  EXPECT_NE(lines.find("[ERROR][cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count 2: rpc error: "),
            std::string::npos)
      << lines;
  // The logged duration is the 30 s interval in nanoseconds, 30 * 10^9.
  EXPECT_TRUE(
      std::regex_search(lines, std::regex(R"(\[INFO\]\[cron\]\[UpdateHeartbeatAlive\] Count 3 alive signal got )"
                                          R"(response, timestamp: \d+, duration:30000000000\n)")))
      << lines;
  EXPECT_NE(lines.find("[INFO][cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!"),
            std::string::npos)
      << lines;
}

TEST_F(HeartbeatTest, AlivePeriodFallsBackToSixtySeconds) {
  for (int64_t interval : {0, -5, 30}) {
    testing::VirtualTimer timer;
    const size_t before = sim_.CountCalls(kHeartbeatAlive);
    {
      std::jthread task([&](std::stop_token stop) {
        UpdateHeartbeatAlive(stop, hbs_, AliveOptions{.alive_interval = interval}, timer);
      });
      ASSERT_TRUE(sim_.WaitForCalls(kHeartbeatAlive, before + 1, 20s));
    }
    // The task sleeps before it sends: two signals at an interval of 30 take 60 s of virtual time,
    // or 90 s if a further sleep began before the stop was seen. For 0 and -5 the period is 60 s.
    const auto sent = static_cast<int64_t>(sim_.CountCalls(kHeartbeatAlive) - before);
    const auto period = interval > 0 ? std::chrono::seconds(interval) : 60s;
    // The task may have slept once more before it saw the stop.
    EXPECT_TRUE(timer.Elapsed() == sent * period || timer.Elapsed() == (sent + 1) * period) << interval;
  }
}

TEST_F(HeartbeatTest, VersionIsRetriedEverySecondThenReportedThreeTimes) {
  sim_.FailNext(10);  // the service is down for the first ten seconds
  testing::VirtualTimer timer;
  // The task runs on the test's own thread with a virtual timer, so half an hour of pauses passes
  // without real waiting.
  std::stop_source stop;
  ReportVersionTask(stop.get_token(), hbs_, {}, timer);  // returns by itself
  // Ten failed attempts and three successful ones make 13. The attempts up to the first success
  // each follow a one-second wait, eleven in all, and 11 + 3 * 600 gives the 1811 s below.
  EXPECT_EQ(sim_.CountCalls(kReportVersion), 13u);
  // Ten failures a second apart, success at 11 s, then two more after 600 s pauses,
  // and the task ends after the third pause.
  EXPECT_EQ(timer.Elapsed(), 1811s);
}

}  // namespace
}  // namespace agent::backend
