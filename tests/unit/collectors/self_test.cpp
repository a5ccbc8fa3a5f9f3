/*
 * Tests the collectors with which the agent reports on itself: its memory and CPU usage, those of
 * its updater, whether a configured address answers, and the retry totals. CollectorParts supplies
 * the context they share, and the tests change its histories or statistics before calling Collect.
 * The updater's pid comes from a function passed to the collector, so no real updater is needed.
 */
#include "collectors/self.h"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/collector_parts.h"
#include "support/log_capture.h"
#include "support/no_proxy.h"
#include "support/scoped_config.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

// Keeps the order, so the comparisons below also fix the order of reporting.
std::vector<std::string> Names(const metrics::MetricValues& values) {
  std::vector<std::string> names;
  for (const auto& v : values) names.push_back(v.metric());
  return names;
}

TEST(GetMemUsage, WholeMebibytesRoundedDown) {
  testing::TempDir root;
  // One page short of 50 MiB: 49 MiB once rounded down.
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // The second field of statm is the number of resident pages. With 4096-byte pages this writes
  // 12800 - 1 = 12799, which is just under 50 MiB.
  root.Write("proc/9/statm", "100 " + std::to_string((50 << 20) / page - 1) + " 0 0 0 0 0\n");
  EXPECT_EQ(GetMemUsage(9, root.path().string()).value(), 49);
  // Pid 10 has no statm file in this tree, which is an error and not a usage of 0.
  EXPECT_FALSE(GetMemUsage(10, root.path().string()).has_value());
}

TEST(AgentMetrics, UpdaterValuesOnlyWhenExactlyOneRuns) {
  testing::CollectorParts parts;
  testing::LogCapture log;
  // A failed lookup leaves out the two updater values and is logged, while the agent's own three
  // still come.
  AgentCollector none(parts.Context(), [] { return std::unexpected<std::string>("process not exist"); });
  EXPECT_EQ(none.Name(), "AgentMetrics");
  const auto three = none.Collect();
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(Names(*three), (std::vector<std::string>{"sys.host.agent.alive", "sys.host.agent.cpu.usage",
                                                     "sys.host.agent.memory.used"}));
  EXPECT_EQ((*three)[0].value(), 1);
  EXPECT_EQ((*three)[1].value(), 0);  // not measured yet
  EXPECT_GT((*three)[2].value(), 0);
  const std::string lines = log.Lines();
  EXPECT_NE(lines.find("[ERROR][funcs][AgentMetrics] get agent cpu by pid failed: [getProcessStat] GProcessCPUMap no "
                       "this pid\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[ERROR][funcs][AgentMetrics] get agent update pid failed: process not exist\n"),
            std::string::npos);

  parts.histories.process_cpu.Add(getpid(), 4.56);
  // The parent process plays the updater: it is sure to be running, its memory can be read, and
  // its pid differs from the agent's.
  parts.histories.process_cpu.Add(getppid(), 7);
  AgentCollector one(parts.Context(), [] { return std::to_string(getppid()); });
  const auto five = one.Collect();
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(Names(*five),
            (std::vector<std::string>{"sys.host.agent.alive", "sys.host.agent.cpu.usage", "sys.host.agent.memory.used",
                                      "sys.host.agentupdate.cpu.usage", "sys.host.agentupdate.memory.used"}));
  // 4.56 rounded to one decimal.
  EXPECT_EQ((*five)[1].value(), 4.6);
  EXPECT_EQ((*five)[3].value(), 7);
}

TEST(AgentAddrResolution, ZeroWhenTheAddressAnswersWhateverItsStatus) {
  // A proxy taken from the environment could receive the request instead of the local server.
  testing::UnsetProxies();
  httplib::Server server;
  // Binding comes first so that the port is known before the thread starts to listen.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  testing::CollectorParts parts;
  AgentAddrCollector collector(parts.Context());
  EXPECT_EQ(collector.Name(), "AgentAddrResolution");
  struct Case {
    std::string wget;
    double want;
  };
  // The server has no handlers, so "/missing" is answered with status 404. That still counts as
  // reachable and gives 0, while an empty address gives 1.
  for (const Case& c : {Case{"http://127.0.0.1:" + std::to_string(port) + "/missing", 0}, Case{"", 1}}) {
    // Holds for one round of the loop, so the next case starts from the configuration as it was.
    testing::ScopedConfig config([&](config::GlobalConfig& g) { g.Plugin.Wget = c.wget; });
    const auto values = collector.Collect();
    ASSERT_TRUE(values.has_value());
    ASSERT_EQ(values->size(), 1u);
    EXPECT_EQ((*values)[0].metric(), "sys.host.agent.addr.resolution");
    EXPECT_EQ((*values)[0].value(), c.want) << c.wget;
  }
  // Ends listen_after_bind; without it the thread's join at the end of the test would wait
  // forever.
  server.stop();
}

TEST(AgentRetry, RunningTotalsSinceStart) {
  testing::CollectorParts parts;
  AgentRetryCollector collector(parts.Context());
  EXPECT_EQ(collector.Name(), "AgentRetry");
  parts.stats.TransferRetryNum += 3;
  // The second pass must show 3 again: collecting reads the total and does not reset it.
  for (int pass = 0; pass < 2; ++pass) {
    const auto values = collector.Collect();
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(Names(*values), (std::vector<std::string>{"sys.host.agent.retry", "sys.host.agent.gray.retry"}));
    EXPECT_EQ((*values)[0].value(), 3);
    EXPECT_EQ((*values)[1].value(), 0);
  }
}

}  // namespace
}  // namespace agent::collectors
