// The monitored-list filler against the backend stand-in over gRPC on
// loopback.
#include "backend/monitor_items_task.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/grpc_cache.h"
#include "backend_sim.h"
#include "metrics/registry.h"
#include "metrics/statistics.h"
#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/scoped_config.h"
#include "support/static_name_service.h"

namespace agent::backend {
namespace {

using namespace std::chrono_literals;

class SyncMonitorItemsTest : public ::testing::Test {
 protected:
  void SetUp() override { names_.Set("heartbeatns", {sim_.address()}); }

  // What the task handed over so far.
  std::vector<tellurix3::MonitorItemsResponse> Applied() {
    // The sink runs on the task's thread while the test reads, so both take mu_, and a copy is
    // handed out rather than a reference into the vector.
    std::lock_guard lock(mu_);
    return applied_;
  }
  MonitorItemsSink Sink() {
    return [this](const tellurix3::MonitorItemsResponse& items) {
      std::lock_guard lock(mu_);
      applied_.push_back(items);
    };
  }

  testing::ScopedConfig config_{[](config::GlobalConfig& c) {
    c.Ip = "127.0.0.2";
    c.Heartbeat.Timeout = 5;
  }};
  sim::BackendSim sim_;
  testing::StaticNameService names_;
  metrics::Statistics stats_;
  metrics::GaugeRegistry gauges_;
  GrpcCache pool_{&names_};
  HbsClient hbs_{pool_, stats_, gauges_};
  testing::ManualTimer timer_;
  std::mutex mu_;
  std::vector<tellurix3::MonitorItemsResponse> applied_;
};

TEST_F(SyncMonitorItemsTest, AtStartThenEveryPeriodAndFailuresKeepTheLists) {
  tellurix3::MonitorItemsResponse items;
  items.add_monitorprocesses()->set_processname("nginx");
  items.add_monitorports(8080);
  sim_.SetMonitorItems(items);
  testing::LogCapture log;
  // The thread is local to the test, so it is stopped and joined before the fixture members it
  // uses are destroyed.
  std::jthread task([this](std::stop_token stop) { SyncMonitorItemsTask(stop, hbs_, 120, Sink(), timer_); });

  // A task asleep in the timer has finished its round, so what it applied can be checked without a
  // race. The first round runs before any sleep.
  ASSERT_TRUE(timer_.WaitForSleepers(1));
  ASSERT_EQ(Applied().size(), 1u);
  EXPECT_EQ(Applied()[0].monitorprocesses(0).processname(), "nginx");
  EXPECT_EQ(Applied()[0].monitorports(0), 8080u);
  const auto calls = sim_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/tellurix3.HeartBeater/MonitorItems");
  EXPECT_NE(calls[0].json.find("\"Ip\":\"127.0.0.2\""), std::string::npos) << calls[0].json;

  // The failed round must not reach the sink: passing on an empty answer would look like an order
  // to clear the lists. Advancing by the full period of 120 s wakes the task.
  sim_.FailNext(1);
  timer_.Advance(120s);
  ASSERT_TRUE(timer_.WaitForSleepers(1));
  EXPECT_EQ(Applied().size(), 1u);
  EXPECT_NE(log.Lines().find("[ERROR][cron][SyncMonitorItems] get monitor items failed, keeping the current lists: "),
            std::string::npos)
      << log.Lines();

  sim_.SetMonitorItems({});
  timer_.Advance(120s);
  ASSERT_TRUE(timer_.WaitForSleepers(1));
  ASSERT_EQ(Applied().size(), 2u);
  EXPECT_EQ(Applied()[1].monitorprocesses_size(), 0);  // an empty answer empties the lists
}

TEST_F(SyncMonitorItemsTest, ZeroPeriodTurnsTheTaskOff) {
  // The call is made on the test's own thread with a token that can never be stopped, so it would
  // hang if a period of 0 did not return at once.
  SyncMonitorItemsTask({}, hbs_, 0, Sink(), timer_);
  EXPECT_TRUE(Applied().empty());
  EXPECT_TRUE(sim_.Calls().empty());
}

}  // namespace
}  // namespace agent::backend
