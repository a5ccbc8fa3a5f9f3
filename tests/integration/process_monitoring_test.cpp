// Runs the built agent with the backend stand-in serving monitor items that
// name a process the test started and a port it listens on: the values of
// that process and port arrive, with the process, command-based and self
// collectors' values; once the process has stopped the next pass sends 0.
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend_sim.h"
#include "support/agent_config.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/zk_server.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

std::vector<tellurix3::TransferRequest_MetricValue> Delivered(const sim::BackendSim& backend) {
  std::vector<tellurix3::TransferRequest_MetricValue> out;
  for (const auto& request : backend.UpdateRequests()) {
    for (const auto& v : request.metricvalues()) out.push_back(v);
  }
  return out;
}

bool Has(const sim::BackendSim& backend, const std::string& metric, const std::string& tags, double value) {
  for (const auto& v : Delivered(backend)) {
    if (v.metric() == metric && v.tags() == tags && v.value() == value) return true;
  }
  return false;
}

std::set<std::string> MetricsOf(const sim::BackendSim& backend, const std::string& tags_part = "") {
  std::set<std::string> metrics;
  for (const auto& v : Delivered(backend)) {
    if (v.tags().find(tags_part) != std::string::npos) metrics.insert(v.metric());
  }
  return metrics;
}

TEST(ProcessMonitoring, MonitoredProcessAndPortArriveAndAStoppedProcessSendsZero) {
  const std::string zk = SharedZk();
  const std::string root = TestPath();
  sim::BackendSim backend;
  ASSERT_TRUE(backend.RegisterInZk(zk, {root + "/heartbeat"}).has_value());

  const std::string name = "41.2793";
  Process service({"/bin/sleep", name});
  ASSERT_TRUE(service.WaitForExec(name));
  const std::string pid_tag = "process=" + name + ",pid=" + std::to_string(service.pid()) + ",type=arg";
  LoopbackListener listening;
  tellurix3::MonitorItemsResponse items;
  auto* target = items.add_monitorprocesses();
  target->set_processname(name);
  target->set_processtype(2);
  items.add_monitorports(static_cast<uint32_t>(listening.port()));
  backend.SetMonitorItems(items);

  TempDir dir;
  auto config = BaseAgentConfig(dir);
  config["zk"] = zk;
  config["heartbeat"]["ns"] = root + "/heartbeat";
  config["heartbeat"]["monitor_items_interval"] = 300;  // fetched once at start
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["transfer"]["interval"] = 2;
  config["interval"]["agent"] = 1;
  config["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 10000}};
  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});

  // The CPU value comes once the monitored-process sampler has measured it.
  ASSERT_TRUE(WaitUntil([&] { return MetricsOf(backend, pid_tag).contains("sys.host.process.cpu.usage"); }, 90s))
      << agent.Err();
  EXPECT_TRUE(backend.CountCalls("/tellurix3.HeartBeater/MonitorItems") >= 1);
  EXPECT_TRUE(Has(backend, "sys.host.process.alive", pid_tag, 1));
  EXPECT_TRUE(Has(backend, "sys.host.port.alive", "port=" + std::to_string(listening.port()), 1));
  for (const char* metric : {"sys.host.process.open.file", "sys.host.process.etime", "sys.host.process.memory.usage",
                             "sys.host.process.rss"}) {
    EXPECT_TRUE(MetricsOf(backend, pid_tag).contains(metric)) << metric;
  }

  std::vector<std::string> wanted{"sys.host.tcp.establish.count",     "sys.host.tcp.timewait.count",
                                  "sys.host.tcp.closewait.count",     "sys.host.topprocess.cpu.usage",
                                  "sys.host.topprocess.memory.usage", "sys.host.topprocess.open.file",
                                  "sys.host.filled.data.volume",      "sys.host.process.count",
                                  "sys.host.process.count.percent",   "sys.host.process.count.status.r",
                                  "sys.host.process.count.status.d",  "sys.host.process.count.status.s",
                                  "sys.host.process.count.status.z",  "sys.host.agent.alive",
                                  "sys.host.agent.cpu.usage",         "sys.host.agent.memory.used",
                                  "sys.host.agent.addr.resolution",   "sys.host.agent.retry",
                                  "sys.host.agent.gray.retry"};
  // Without a limits file the open-file values are not reported.
  if (std::filesystem::exists("/etc/security/limits.conf")) {
    for (const char* metric : {"sys.host.open.file.used", "sys.host.open.file.used.percent", "sys.host.open.file.max"})
      wanted.emplace_back(metric);
  }
  // A process count fails for a pass in which a process ends mid-scan: wait
  // for a pass that saw none.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto metrics = MetricsOf(backend);
        for (const auto& m : wanted) {
          if (!metrics.contains(m)) return false;
        }
        return true;
      },
      60s));
  EXPECT_TRUE(Has(backend, "sys.host.agent.alive", "", 1));
  EXPECT_TRUE(Has(backend, "sys.host.agent.addr.resolution", "", 1));  // no plugin.wget
  EXPECT_TRUE(Has(backend, "sys.host.filled.data.volume", "", 0));     // no spill directory

  service.Signal(SIGKILL);
  service.Wait();
  EXPECT_TRUE(WaitUntil([&] { return Has(backend, "sys.host.process.alive", pid_tag, 0); }, 30s));

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().exit_code, 0);
}

}  // namespace
}  // namespace agent::testing
