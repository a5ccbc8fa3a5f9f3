/*
 * Runs the name service from config to delivery: keys taken from the config are fetched from
 * ZooKeeper, refreshed once a period and used by a transfer client to find its backend. The
 * runtime tests write or register nodes and install a ScopedConfig before InitNameService, because
 * the first fetch needs both. A refresh pass reads the config again, so swapping it changes what
 * the next pass does. GatedTimer stands in for real time and is shared by test and runtime: the
 * runtime sleeps in it, and the test releases one pass at a time.
 */
#include "discovery/name_service_runtime.h"

#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/grpc_cache.h"
#include "backend/transfer_client.h"
#include "backend_sim.h"
#include "discovery_test_support.h"
#include "support/scoped_config.h"

namespace agent::discovery {
namespace {

using agent::testing::ScopedConfig;
using test::Eventually;
using test::Server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Virtual time for the short retry pauses, which pass at once; a refresh
// period passes only when the test runs one pass.
class GatedTimer final : public base::Timer {
 public:
  base::SteadyTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The one-second limit separates the two uses. A shorter wait moves the virtual clock and
  // returns; a longer one parks the caller until the test grants a permit. A false result means
  // that stop was requested.
  bool SleepUntil(std::stop_token stop, base::SteadyTime until) override {
    std::unique_lock lock(mu_);
    if (until - now_ < std::chrono::seconds(1)) {
      short_pauses_ += until - now_;
      now_ = until;
      return !stop.stop_requested();
    }
    // Counted and announced under mu_, so RunOnePass cannot miss that the task has gone back to
    // sleep.
    ++waiting_;
    changed_.notify_all();
    // This wait returns the value of the predicate, so a stop request without a permit gives
    // false. Waiting with a stop token is what condition_variable_any is needed for;
    // std::condition_variable has no such overload.
    const bool go = changed_.wait(lock, stop, [&] { return permits_ > 0; });
    --waiting_;
    if (!go) return false;
    --permits_;
    // The clock jumps over the whole period, so the next call's distance is measured from the end
    // of this one.
    now_ = until;
    return true;
  }
  // Lets the refresh task through one period and waits until it is back
  // waiting for the next, its pass done.
  void RunOnePass() {
    std::unique_lock lock(mu_);
    // The refresh task may not have reached its sleep yet, so wait for it first. The count must be
    // exactly 1: the timer expects a single long sleeper.
    changed_.wait(lock, [&] { return waiting_ == 1; });
    ++permits_;
    changed_.notify_all();
    // Both conditions are needed. waiting_ is still 1 before the task wakes, and permits_ is
    // already 0 while the pass runs; together they hold only once the task has used the permit and
    // come back.
    changed_.wait(lock, [&] { return permits_ == 0 && waiting_ == 1; });
  }
  base::SteadyDuration short_pauses() {
    std::lock_guard lock(mu_);
    return short_pauses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any changed_;
  base::SteadyTime now_{};
  base::SteadyDuration short_pauses_{};
  int waiting_ = 0;
  int permits_ = 0;
};

TEST(ServiceKeys, TheGrayKeyOnlyWhenConfigured) {
  config::GlobalConfig config;
  config.Heartbeat.Ns = "/hb";
  config.Transfer.Ns = "/tr";
  EXPECT_EQ(ServiceKeysOf(config), (ServiceKeys{{"heartbeatns", "/hb"}, {"transferns", "/tr"}}));
  // Until Gray is set its key is left out altogether, not listed with an empty path.
  config.Transfer.Gray = "/gray";
  EXPECT_EQ(ServiceKeysOf(config),
            (ServiceKeys{{"heartbeatns", "/hb"}, {"transferns", "/tr"}, {"transfergray", "/gray"}}));
}

class NameServiceRuntimeTest : public test::ZkTest {
 protected:
  static std::function<void(config::GlobalConfig&)> Config(std::string zk, std::string heartbeat,
                                                           std::string transfer) {
    // Captures copies of the strings, so the returned function does not depend on the arguments
    // still being alive.
    return [=](config::GlobalConfig& c) {
      c.Ip = "127.0.0.2";
      c.Zk = zk;
      c.Heartbeat.Ns = heartbeat;
      c.Transfer.Ns = transfer;
      c.Transfer.Timeout = 5;
    };
  }

  // A fixture member outlives a runtime declared in the test body, whose refresh task may still be
  // asleep in the timer when the runtime is destroyed.
  GatedTimer timer_;
};

TEST_F(NameServiceRuntimeTest, FirstFetchTriesAKeyThreeTimesThenLeavesItAbsent) {
  Put(root_ + "/hb/a", sim::NameNodeData("127.0.0.1", 9001));
  const ScopedConfig config(Config(zk_, root_ + "/hb", root_ + "/tr"));
  NameServiceRuntime runtime(pool_, timer_);

  runtime.InitNameService();

  EXPECT_EQ(runtime.names()->GetInstance("heartbeatns"), "127.0.0.1:9001");
  EXPECT_EQ(runtime.container().GetName("transferns").error(), "shortname to zk node empty");
  // Same error, different cause: transferns is configured but its fetches failed, while no gray
  // path is configured at all.
  EXPECT_EQ(runtime.container().GetName("transfergray").error(), "shortname to zk node empty");
  // This is the sum of the pauses in virtual time. Each was below the timer's one-second limit, so
  // the test does not really wait.
  EXPECT_EQ(timer_.short_pauses(), std::chrono::milliseconds(300));
  const auto lines = log_.Lines();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_THAT(
        lines, HasSubstr(fmt::format(
                   "[ERROR][update_names]fetch zkName err,  begin to retry, retry_times:{}, err :no node\n", attempt)));
  }
  EXPECT_THAT(lines, HasSubstr(fmt::format("[ERROR][update_names]fetch zkName err,  zk_servers:{}, "
                                           "short_name:transferns, full_name:{}/tr, err:no node\n",
                                           zk_, root_)));
  EXPECT_THAT(lines, HasSubstr(fmt::format("[DEBUG][update_names]name container info: heartbeatns:[{}/hb/", root_)));
}

TEST_F(NameServiceRuntimeTest, TheRefreshReadsEveryKeyFromTheEnsembleConfiguredThen) {
  Put(root_ + "/hb/a", sim::NameNodeData("127.0.0.1", 9001));
  // The node exists without children, so transferns becomes a key with an empty list, unlike the
  // failed key in the test above.
  Put(root_ + "/tr", "");
  auto config = std::make_unique<ScopedConfig>(Config(zk_, root_ + "/hb", root_ + "/tr"));
  NameServiceRuntime runtime(pool_, timer_);
  runtime.InitNameService();
  EXPECT_EQ(runtime.container().GetName("transferns").error(), "shortname length to zk node empty");

  // A data change fires no child watch: only the refresh sees it.
  ASSERT_TRUE(writer_->Set(root_ + "/hb/a", sim::NameNodeData("127.0.0.1", 9009)));
  timer_.RunOnePass();
  EXPECT_THAT(runtime.names()->GetNameBatch("heartbeatns").value(), ElementsAre(Server("127.0.0.1", 9009)));

  // The next pass reads "zk" afresh; failures keep the lists.
  config.reset();
  // The first ScopedConfig is gone before this one is built. Assigning without the reset would
  // build the new one first and destroy the old one after it.
  config = std::make_unique<ScopedConfig>(Config("", root_ + "/other", root_ + "/other"));
  timer_.RunOnePass();
  EXPECT_THAT(runtime.names()->GetNameBatch("heartbeatns").value(), ElementsAre(Server("127.0.0.1", 9009)));
  const auto lines = log_.Lines();
  // An error line for both keys shows that a failure on the first does not end the pass.
  for (const char* key : {"heartbeatns", "transferns"}) {
    EXPECT_THAT(lines, HasSubstr(fmt::format("[ERROR][nameservice][updateNames]fetch node name error: connection "
                                             "string is empty, zk server: , short name: {}\n",
                                             key)));
  }
  EXPECT_THAT(lines, HasSubstr("[DEBUG][nameservice][updateNames] name container info: heartbeatns:["));
}

// A backend stand-in registers itself in ZooKeeper; the transfer client finds
// it through the name service and delivers to it.
TEST_F(NameServiceRuntimeTest, TransferReachesABackendFoundInZooKeeper) {
  // gRPC takes proxy settings from the environment, and one set on the machine could route the
  // call to the local backend through a proxy. They are cleared before any client exists, and for
  // the whole process.
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"}) unsetenv(name);
  sim::BackendSim backend;
  ASSERT_NE(backend.port(), 0);
  auto nodes = backend.RegisterInZk(zk_, {root_ + "/transfer"});
  ASSERT_TRUE(nodes) << nodes.error();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_THAT(nodes->front(), ::testing::StartsWith(root_ + "/transfer/backend-sim-"));

  const ScopedConfig config(Config(zk_, root_ + "/heartbeat", root_ + "/transfer"));
  NameServiceRuntime runtime(pool_, timer_);
  runtime.InitNameService();
  EXPECT_EQ(runtime.names()->GetInstance("transferns"), backend.address());

  // Declared after the runtime, so the cache and the client are destroyed before it.
  backend::GrpcCache transfer_pool(runtime.names());
  metrics::Statistics stats;
  metrics::GaugeRegistry gauges;
  backend::TransferClient client(transfer_pool, runtime.names(), "0123456789", stats, gauges);
  std::vector<backend::MetricValue> values(2);
  for (auto& v : values) {
    v.set_metric("sys.host.cpu.idle");
    v.set_endpoint("127.0.0.2");
    v.set_value(1);
    v.set_timestamp(1700000000);
  }
  auto sent = client.Update(values, 0);
  ASSERT_TRUE(sent) << sent.error();
  // Both values travel in one request, not in one request each.
  ASSERT_EQ(backend.UpdateRequests().size(), 1u);
  EXPECT_EQ(backend.UpdateRequests()[0].metricvalues_size(), 2);

  // Its node goes with its session, and the watch empties the key.
  backend.UnregisterFromZk();
  EXPECT_TRUE(Eventually([&] { return !runtime.names()->GetNameBatch("transferns").has_value(); }));
}

}  // namespace
}  // namespace agent::discovery
