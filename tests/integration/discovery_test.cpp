// Runs the built agent in a fleet set-up: no transfer address and no "ip" in
// its configuration, only a ZooKeeper ensemble in which the backend stand-in
// has registered itself. The agent finds its own address through the
// connection to ZooKeeper and its transfer and heartbeat servers through the
// name service.
#include <signal.h>

#include <gtest/gtest.h>

#include "backend_sim.h"
#include "discovery/local_ip.h"
#include "support/agent_config.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/zk_server.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

TEST(Discovery, AgentFindsItsAddressAndItsServersThroughZooKeeper) {
  if (discovery::SshListenAddress().has_value()) GTEST_SKIP() << "this host's sshd configuration names the address";
  const std::string zk = SharedZk();
  const std::string root = TestPath();
  sim::BackendSim backend;
  ASSERT_TRUE(backend.RegisterInZk(zk, {root + "/transfer", root + "/heartbeat"}).has_value());

  TempDir dir;
  auto config = BaseAgentConfig(dir);
  config["ip"] = "";
  config["zk"] = zk;
  config["transfer"]["addr"] = "";
  config["transfer"]["ns"] = root + "/transfer";
  config["transfer"]["enabled"] = true;
  config["heartbeat"]["ns"] = root + "/heartbeat";
  config["interval"]["load"] = 1;
  config["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 1000}};
  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});

  EXPECT_TRUE(backend.WaitForCalls("/tellurix3.HeartBeater/ReportVersion", 1, 30s)) << agent.Err();
  ASSERT_TRUE(backend.WaitForCalls("/tellurix3.Transfer/Update", 1, 30s)) << agent.Err();
  agent.Signal(SIGTERM);
  const auto result = agent.Wait();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.err.find("[INFO][main][main] ip is not configured,resolve it"), std::string::npos);
  EXPECT_NE(result.err.find("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"), std::string::npos)
      << result.err;

  const auto requests = backend.UpdateRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].ip(), "127.0.0.1");
  ASSERT_GT(requests[0].metricvalues_size(), 0);
  EXPECT_EQ(requests[0].metricvalues(0).endpoint(), "127.0.0.1");
}

}  // namespace
}  // namespace agent::testing
