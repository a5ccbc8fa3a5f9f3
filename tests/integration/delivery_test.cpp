// Runs the built agent against the backend stand-in: its own CPU, memory and
// load values reach the transfer service stamped with the host address, the
// pass's time and the period; while the transfer service fails they are
// spilled to disk, and once it is back they are resent and the files deleted.
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/wire_forms.h"
#include "backend_sim.h"
#include "support/agent_config.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/sample_values.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using Key = std::tuple<std::string, std::string, int64_t>;  // metric, tags, timestamp

Key KeyOf(const tellurix3::TransferRequest_MetricValue& v) { return {v.metric(), v.tags(), v.timestamp()}; }

size_t SpillFiles(const std::filesystem::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) n += entry.is_regular_file() ? 1u : 0u;
  return n;
}

// Every value in the spill files of `dir`, one JSON line each.
std::vector<tellurix3::TransferRequest_MetricValue> SpilledValues(const std::filesystem::path& dir) {
  std::vector<tellurix3::TransferRequest_MetricValue> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      tellurix3::TransferRequest_MetricValue v;
      EXPECT_TRUE(backend::FromJsonText(line, v).has_value()) << line;
      out.push_back(v);
    }
  }
  return out;
}

// Lines of /proc/stat that name a CPU or the whole host.
int CpuLines() {
  std::istringstream lines(ReadFile("/proc/stat"));
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.starts_with("cpu") ? 1 : 0;
  return n;
}

// Every batch's first send attempt is logged at DEBUG with the whole request:
// together these lines name every value the agent produced.
std::vector<tellurix3::TransferRequest_MetricValue> LoggedValues(const std::filesystem::path& logdir) {
  static const std::string kMarker = "[grpc][Update] request to transfer: ";
  std::vector<tellurix3::TransferRequest_MetricValue> out;
  for (const auto& entry : std::filesystem::directory_iterator(logdir)) {
    if (!entry.path().filename().string().starts_with("corvanekit_")) continue;
    std::istringstream lines(ReadFile(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(kMarker);
      if (at == std::string::npos) continue;
      const auto body = line.find(",body: ", at);
      if (body == std::string::npos) continue;
      tellurix3::TransferRequest request;
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(line.substr(body + 7), &request)) << line;
      for (const auto& v : request.metricvalues()) out.push_back(v);
    }
  }
  return out;
}

TEST(Delivery, ValuesAreStampedSpilledWhileTheTransferFailsAndResentWhenItIsBack) {
  TempDir dir;
  sim::BackendSim backend;
  backend.FailNext(1'000'000);

  auto config = BaseAgentConfig(dir);
  config["zk"] = "";
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["interval"]["cpu"] = 1;
  config["interval"]["mem"] = 1;
  config["interval"]["load"] = 1;
  config["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 10000}};
  config["resend"]["enabled"] = true;
  config["resend"]["splittime"] = 1;
  const auto spill_dir = dir.path() / "resend";
  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});

  // A batch is spilled after its third failed attempt (pauses of up to 33 s).
  ASSERT_TRUE(WaitUntil([&] { return SpillFiles(spill_dir) > 0; }, 90s)) << agent.Err();
  backend.FailNext(0);

  // The resend task delivers the spilled values and deletes the file.
  ASSERT_TRUE(WaitUntil([&] { return SpillFiles(spill_dir) == 0; }, 90s));
  ASSERT_TRUE(WaitUntil([&] { return backend.CountCalls("/tellurix3.Transfer/Update") > 2; }, 30s));
  std::this_thread::sleep_for(3s);
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait().exit_code, 0);

  std::set<Key> delivered;
  std::map<int64_t, int> cpu_lines_per_pass;
  std::set<std::string> metrics;
  int64_t newest = 0;
  for (const auto& request : backend.UpdateRequests()) {
    for (const auto& v : request.metricvalues()) {
      EXPECT_EQ(v.endpoint(), "127.0.0.1");
      EXPECT_EQ(v.frequency(), 1);
      EXPECT_EQ(v.metrictype(), "gauge");
      if (delivered.insert(KeyOf(v)).second && v.metric() == "sys.host.cpu.usage") ++cpu_lines_per_pass[v.timestamp()];
      metrics.insert(v.metric());
      newest = std::max(newest, v.timestamp());
    }
  }
  for (const char* m : {"sys.host.cpu.usage", "sys.host.cpu.softirq.higher90", "sys.host.memory.used",
                        "sys.host.memory.swap.used.percent", "sys.host.loadavg1min", "sys.host.loadavg15min"})
    EXPECT_TRUE(metrics.contains(m)) << m;

  // One time stamp per pass: all CPU lines of a pass carry the same one.
  const int cpu_lines = CpuLines();
  for (const auto& [timestamp, n] : cpu_lines_per_pass) EXPECT_EQ(n, cpu_lines) << timestamp;

  // Every value produced, spilled or not, arrived at least once; only the
  // last seconds before the stop may still have been in flight.
  const auto produced = LoggedValues(dir.path() / "log");
  ASSERT_FALSE(produced.empty());
  size_t checked = 0;
  for (const auto& v : produced) {
    if (v.timestamp() > newest - 3) continue;
    ++checked;
    EXPECT_TRUE(delivered.contains(KeyOf(v))) << v.metric() << " " << v.tags() << " " << v.timestamp();
  }
  EXPECT_GT(checked, 0u);
  // The stop stores what it finds still in the pipeline: values of the last
  // seconds only, never older ones (the spill files were all resent).
  for (const auto& v : SpilledValues(spill_dir)) EXPECT_GT(v.timestamp(), newest - 3) << v.metric();
}

TEST(Delivery, OlderSpillFilesBehindForeignEntriesArrive) {
  TempDir dir;
  sim::BackendSim backend;
  auto config = BaseAgentConfig(dir);
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["resend"]["enabled"] = true;
  config["resend"]["splittime"] = 1;
  const auto spill_dir = dir.path() / "resend";

  // Newer than the spill file, each entry comes first in a resend pass: a
  // directory with a numeric name, and a name with a leading zero.
  const int64_t now = std::time(nullptr);
  const std::string older = "resend/" + std::to_string(now - 300);
  dir.Write(older, JsonLines(SampleBatch(0, 3)));
  const std::string numeric_dir = std::to_string(now - 100);
  dir.Write("resend/" + numeric_dir + "/inner", "x");
  const std::string leading_zero = "0" + std::to_string(now - 50);
  dir.Write("resend/" + leading_zero, JsonLines(SampleBatch(10, 1)));

  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});
  ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(dir.path() / older); }, 120s)) << agent.Err();
  std::this_thread::sleep_for(3s);  // a few more resend passes
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait().exit_code, 0);

  std::multiset<std::string> tags;
  for (const auto& request : backend.UpdateRequests()) {
    for (const auto& v : request.metricvalues()) {
      if (v.tags().starts_with("i=")) tags.insert(v.tags());  // not the agent's own values
    }
  }
  EXPECT_EQ(tags, (std::multiset<std::string>{"i=0", "i=1", "i=2"}));
  EXPECT_TRUE(std::filesystem::is_directory(spill_dir / numeric_dir));
  EXPECT_TRUE(std::filesystem::exists(spill_dir / leading_zero));
  const std::string logs = AllLogFiles(dir);
  for (const auto& name : {numeric_dir, leading_zero}) {
    size_t n = 0;
    const std::string line = "[cache][getFileNameArr] Invalid file Name: " + name + ", err: ";
    for (auto at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << name << " is reported once";
  }
  EXPECT_EQ(logs.find("Directory not empty"), std::string::npos);
}

// Distinct values per time stamp, from the passes the collection tasks log
// at DEBUG (a group runs at most one pass a second).
std::map<int64_t, size_t> ProducedPerPass(const std::string& logs) {
  static const std::regex kPass(R"(\[cron\]\[collect\] pass at (\d+) of (\S+): (\d+) values)");
  std::map<std::pair<int64_t, std::string>, size_t> per_group;
  for (std::sregex_iterator it(logs.begin(), logs.end(), kPass), end; it != end; ++it) {
    size_t& n = per_group[{std::stoll((*it)[1]), (*it)[2]}];
    n = std::max(n, static_cast<size_t>(std::stoul((*it)[3])));
  }
  std::map<int64_t, size_t> produced;
  for (const auto& [key, n] : per_group) produced[key.first] += n;
  return produced;
}

TEST(Delivery, ValuesHeldAtATerminationSignalArriveAfterTheRestart) {
  TempDir dir;
  sim::BackendSim backend;
  backend.FailNext(1'000'000);
  auto config = BaseAgentConfig(dir);
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["interval"]["cpu"] = 1;
  config["interval"]["mem"] = 1;
  config["interval"]["load"] = 1;
  config["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 100000}};
  config["resend"]["enabled"] = true;
  config["resend"]["splittime"] = 5;
  const std::string cfg = WriteAgentConfig(dir, config);
  const auto spill_dir = dir.path() / "resend";

  // During the outage: a batch in retry, a batch being filled, queued values.
  std::map<int64_t, size_t> produced;
  {
    Process agent({AgentBinary(), "-c", cfg});
    ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", 20s)) << agent.Err();
    ASSERT_TRUE(WaitUntil([&] { return backend.CountCalls("/tellurix3.Transfer/Update") > 0; }, 30s));
    std::this_thread::sleep_for(4s);
    agent.Signal(SIGTERM);
    const auto result = agent.Wait(20s);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    produced = ProducedPerPass(AllLogFiles(dir));
  }
  ASSERT_FALSE(produced.empty());
  ASSERT_GT(SpillFiles(spill_dir), 0u);
  // The first run's last pass may fall in this very second; the second run's
  // first pass comes more than a second after its start.
  const int64_t first_run_end = std::time(nullptr);

  backend.FailNext(0);
  Process agent({AgentBinary(), "-c", cfg});
  // The resend task may empty the directory while the start-up still runs,
  // when a termination signal still has its default action.
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", 20s)) << agent.Err();
  ASSERT_TRUE(WaitUntil([&] { return SpillFiles(spill_dir) == 0; }, 150s)) << agent.Err();
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(20s).exit_code, 0);

  // Every value of the first run arrived; the first run's passes all came
  // before the restart.
  std::map<int64_t, std::set<Key>> delivered;
  for (const auto& request : backend.UpdateRequests()) {
    for (const auto& v : request.metricvalues()) {
      if (v.timestamp() <= first_run_end) delivered[v.timestamp()].insert(KeyOf(v));
    }
  }
  size_t total = 0;
  for (const auto& [timestamp, n] : produced) {
    EXPECT_EQ(delivered[timestamp].size(), n) << "pass at " << timestamp;
    total += n;
  }
  EXPECT_EQ(delivered.size(), produced.size());
  EXPECT_GT(total, 0u);
}

// A backend that accepts a call and never answers: at the stop the queued
// values are stored at once, and so is the batch of the hung call once the
// stop has waited for it a little. Every value produced is in the spill.
TEST(Delivery, AStopWithACallThatHangsStoresEveryValue) {
  TempDir dir;
  sim::BackendSim backend;
  backend.SetDelay(10min);
  auto config = BaseAgentConfig(dir);
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["transfer"]["timeout"] = 15;
  config["interval"]["cpu"] = 1;
  config["interval"]["mem"] = 1;
  config["package"] = {{"size", 20}, {"frequency", 1}, {"queuelen", 100000}};
  config["resend"]["enabled"] = true;
  const auto spill_dir = dir.path() / "resend";

  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", 20s)) << agent.Err();
  ASSERT_TRUE(WaitUntil([&] { return backend.CountCalls("/tellurix3.Transfer/Update") > 0; }, 30s));
  std::this_thread::sleep_for(3s);
  agent.Signal(SIGTERM);
  const auto result = agent.Wait(30s);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  const std::string logs = AllLogFiles(dir);
  EXPECT_NE(logs.find("values still being sent for resending"), std::string::npos) << "the hung call's batch";
  std::map<int64_t, std::set<Key>> spilled;
  for (const auto& v : SpilledValues(spill_dir)) spilled[v.timestamp()].insert(KeyOf(v));
  const auto produced = ProducedPerPass(logs);
  ASSERT_FALSE(produced.empty());
  for (const auto& [timestamp, n] : produced) EXPECT_EQ(spilled[timestamp].size(), n) << "pass at " << timestamp;
}

// A reload that meets a broken file ends the agent, as a broken file at the
// start does; the values the pipeline holds are stored first, as at a stop.
TEST(Delivery, AReloadThatEndsTheAgentStoresEveryValueFirst) {
  TempDir dir;
  sim::BackendSim backend;
  backend.FailNext(1'000'000);
  const int port = FreeLoopbackPort();
  auto config = BaseAgentConfig(dir);
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["interval"]["cpu"] = 1;
  config["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 100000}};
  config["resend"]["enabled"] = true;
  config["http"] = {{"enabled", true}, {"listen_port", port}};
  const std::string cfg = WriteAgentConfig(dir, config);

  Process agent({AgentBinary(), "-c", cfg});
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", 20s)) << agent.Err();
  std::this_thread::sleep_for(3s);
  std::ofstream(cfg, std::ios::trunc) << R"({"log":{"logsize":"50"}})";
  httplib::Client client("127.0.0.1", port);
  client.Get("/api/reload");  // the agent ends while it answers
  const auto result = agent.Wait(30s);
  ASSERT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("cannot unmarshal string into field log.logsize"), std::string::npos) << result.err;

  std::map<int64_t, std::set<Key>> spilled;
  for (const auto& v : SpilledValues(dir.path() / "resend")) spilled[v.timestamp()].insert(KeyOf(v));
  const auto produced = ProducedPerPass(AllLogFiles(dir));
  ASSERT_FALSE(produced.empty());
  for (const auto& [timestamp, n] : produced) EXPECT_EQ(spilled[timestamp].size(), n) << "pass at " << timestamp;
}

}  // namespace
}  // namespace agent::testing
