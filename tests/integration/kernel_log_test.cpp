// Runs the built agent with kernel-log rules served by the backend stand-in
// and a temporary file in place of the system log: every kernel line that
// matches a rule reaches the transfer service as "sys.host.kernel.log" 1
// tagged with the rule's short name, and a rule without matches reports 0.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "backend_sim.h"
#include "support/agent_config.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/zk_server.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

tellurix3::KernelLogConfResponse::KlogConf Rule(int64_t id, const std::string& name, const std::string& short_name) {
  tellurix3::KernelLogConfResponse::KlogConf rule;
  rule.set_id(id);
  rule.set_name(name);
  rule.set_shortname(short_name);
  return rule;
}

// Kernel-log values received so far: (tags, value) -> how many.
std::map<std::pair<std::string, double>, int> KernelLogValues(const sim::BackendSim& backend) {
  std::map<std::pair<std::string, double>, int> out;
  for (const auto& request : backend.UpdateRequests()) {
    for (const auto& v : request.metricvalues()) {
      if (v.metric() == "sys.host.kernel.log") ++out[{v.tags(), v.value()}];
    }
  }
  return out;
}

TEST(KernelLogWatch, MatchingLinesReachTheBackendTaggedWithTheirRule) {
  const std::string zk = SharedZk();
  const std::string root = TestPath();
  sim::BackendSim backend;
  backend.SetKernelLogRules({Rule(1, "Out of memory", "oom"), Rule(2, "EXT4-fs error", "fs")});
  ASSERT_TRUE(backend.RegisterInZk(zk, {root + "/heartbeat"}).has_value());

  TempDir dir;
  const auto messages = dir.path() / "messages";
  std::ofstream(messages) << "Dec 14 17:45:01 web1 kernel: [1.0] Out of memory: Kill process 1 (old)\n";
  auto config = BaseAgentConfig(dir);
  config["zk"] = zk;
  config["heartbeat"]["ns"] = root + "/heartbeat";
  config["heartbeat"]["klog_interval"] = 300;
  config["collector"]["klog_file"] = messages.string();
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["transfer"]["interval"] = 1;
  config["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 1000}};
  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});

  // The line already in the file is skipped; the watch says so once it follows.
  ASSERT_TRUE(WaitUntil(
      [&] { return AllLogFiles(dir).find("not found kernel.record file offset: 1") != std::string::npos; }, 60s))
      << agent.Err();
  EXPECT_EQ(backend.CountCalls("/tellurix3.HeartBeater/KernelLogConf"), 1u);
  {
    std::ofstream out(messages, std::ios::app);
    out << "Dec 14 17:45:02 web1 kernel: [2.0] Out of memory: Kill process 2 (java)\n"
        << "Dec 14 17:45:03 web1 sshd[42]: Out of memory in sshd\n"
        << "Dec  4 17:45:04 web1 kernel: Out of memory: Kill process 3 (java)\n"
        << "Dec 14 17:45:05 web1 kernel: [3.0] usb 1-1: new device\n";
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto values = KernelLogValues(backend);
        const auto oom = values.find({"type=oom", 1});
        return oom != values.end() && oom->second >= 2;
      },
      60s))
      << agent.Err();
  // The record holds the last kernel line handled, matched or not.
  const auto record = dir.path() / "log" / "kernel.record";
  EXPECT_TRUE(
      WaitUntil([&] { return ReadFile(record) == "Dec 14 17:45:05 web1 kernel: [3.0] usb 1-1: new device"; }, 20s))
      << ReadFile(record);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().exit_code, 0);

  const auto values = KernelLogValues(backend);
  EXPECT_EQ(values.at({"type=oom", 1}), 2);
  EXPECT_TRUE(values.contains({"type=fs", 0}));
  EXPECT_FALSE(values.contains({"type=fs", 1}));
}

}  // namespace
}  // namespace agent::testing
