// The local API of the built agent over loopback, with the backend stand-in
// as its transfer and heartbeat services.
#include <signal.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend_sim.h"
#include "support/agent_config.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/running_agent.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the built agent against the simulated backend and uses its HTTP API as an ordinary client
// would. A test may adjust the configuration through a callback before the start, then waits for
// the agent to be up and compares answers with exact text or parsed JSON. Effects that an answer
// does not show are looked for where they land: in the calls the backend counted, the agent's log
// or standard error, or the verdict of an external tool.
constexpr char kRouteList[] =
    R"j({"/api/cache":"缓存查询","/api/collect":"查看所有的监控项","/api/config":"查看配置文件",)j"
    R"j("/api/metrics":"获取监控数据","/api/reload":"重新加载配置","/api/stats":"查看统计信息",)j"
    R"j("/api/update":"上传监控数据","/api/upload":"上传监控数据(新)","/api/version":"查看版本信息",)j"
    R"j("/debug/pprof":"pprof性能检测","/debug/transfer":"用于配置动态修改调试",)j"
    R"j("/debug/zk":"用于配置动态修改zk地址"})j";

TEST(HttpApi, RoutesAnswerOnBothAddresses) {
  sim::BackendSim backend;
  RunningAgent agent(backend);
  ASSERT_TRUE(agent.WaitListening()) << agent.process_->Err();
  const std::string port = std::to_string(agent.port_);
  EXPECT_NE(
      agent.process_->Err().find("[INFO][http][StartHttp] http listening 127.0.0.2:" + port + " 127.0.0.1:" + port),
      std::string::npos)
      << agent.process_->Err();

  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    auto res = agent.Client(host).Get("/api");
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 200);
    // The whole text is compared, so adding, renaming or reordering a route means changing
    // kRouteList too.
    EXPECT_EQ(res->body, kRouteList);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }

  auto client = agent.Client();
  // A trailing slash gives 301 for GET but 307 for POST, the status that tells a client to repeat
  // the same method and body. An unknown cache type is no error: it answers 200 with a JSON
  // string, and type=Proc shows that the names are case-sensitive.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;  // nullptr: not compared
  } cases[] = {
      {"GET", "/nothing", 404, "404 page not found"},
      {"POST", "/api/config", 404, "404 page not found"},
      {"GET", "/api/", 301, nullptr},
      {"POST", "/api/upload/", 307, nullptr},
      {"GET", "/api/cache?type=net", 200, R"("No this Map")"},
      {"GET", "/api/cache", 200, R"("No this Map")"},
      {"GET", "/api/cache?type=Proc", 200, R"("No this Map")"},
      {"GET", "/debug/pprof/cmdline", 200, nullptr},
  };
  for (const auto& c : cases) {
    auto res = std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, "", "text/plain");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    if (c.body != nullptr) {
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    }
  }

  auto version = json::parse(client.Get("/api/version")->body);
  EXPECT_EQ(version["status"], "running");
  EXPECT_EQ(version["version"], "2.4.7");
  // regex_match has to cover the whole string, so exactly 40 lowercase hex digits pass, the form
  // of a full Git SHA-1 commit hash.
  EXPECT_TRUE(std::regex_match(version["commitNo"].get<std::string>(), std::regex("[0-9a-f]{40}"))) << version;

  auto proc = json::parse(client.Get("/api/cache?type=proc")->body);
  ASSERT_TRUE(proc.is_array());
  EXPECT_EQ(proc.size(), 2u);
  // A missing Cpus key would read as null, whose contains() is false, so the check fails instead
  // of throwing.
  EXPECT_TRUE(proc[0]["Cpus"].contains("cpu")) << proc;
  // The disk history answers an object keyed by sampling time, never the
  // "No this Map" text.
  EXPECT_TRUE(json::parse(client.Get("/api/cache?type=disk")->body).is_object());

  // /debug/zk changes the running configuration, which /api/config shows.
  EXPECT_EQ(client.Get("/debug/zk?addr=127.0.0.1:1")->body, R"("127.0.0.1:1")");
  EXPECT_EQ(json::parse(client.Get("/api/config")->body)["zk"], "127.0.0.1:1");
  // Without addr the route stores an empty address rather than keeping the old one, as the next
  // line confirms.
  EXPECT_EQ(client.Get("/debug/zk")->body, R"("")");
  EXPECT_EQ(json::parse(client.Get("/api/config")->body)["zk"], "");
  EXPECT_EQ(client.Get("/debug/transfer?addr=/other")->body, R"("/other")");
  const auto shown = json::parse(client.Get("/api/config")->body);
  EXPECT_EQ(shown["transfer"]["ns"], "/other");
  // Searching the dumped text finds a key ending in token at whatever depth it sits, so the shown
  // configuration must have none.
  EXPECT_FALSE(shown.dump().contains("token\":")) << shown;
}

TEST(HttpApi, PushedValuesReachTheTransferAndShowInTheStatistics) {
  sim::BackendSim backend;
  RunningAgent agent(backend);
  ASSERT_TRUE(agent.WaitListening()) << agent.process_->Err();
  auto client = agent.Client();

  const std::string value = R"({"Metric":"app.cpu.usage","Endpoint":"h","Value":1,"Timestamp":1700000000})";
  // One push and its effects. A string value is accepted but goes out through StringUpdate, so
  // sent is 0 although the status is 200. A push mixing number and string values is refused whole:
  // its valid first element is not sent either.
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string answer;
    size_t sent;  // Update calls caused
  } cases[] = {
      {"/api/update", "[" + value + "," + value + "]", 200, "success", 1},
      {"/api/update", R"([{"Metric":"a","Endpoint":"h","Value":"x"}])", 200, "success", 0},
      {"/api/update", R"([{"Metric":"a","Endpoint":"h","Value":1},{"Metric":"a","Endpoint":"h","Value":"x"}])", 400,
       "value type is not unique,valid is float64 or string", 0},
      {"/api/update", "{", 400, "value type is not float64 or string", 0},
      {"/api/update", R"([{"Metric":"a","Value":1}])", 400, "metric and endpoint is null", 0},
      {"/api/upload", R"({"SessionId":"s","Token":"t","MetricValues":[)" + value + "]}", 200,
       R"({"Message":"ok","RetCode":0,"SessionId":"s","Total":1})", 1},
      {"/api/upload",
       R"({"SessionId":"s","Token":"t","MetricValues":[{"Metric":"app.cpu","Endpoint":"h","Timestamp":1}]})", 400,
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"s","Total":1})", 0},
      {"/api/upload", "not json", 400, R"({"Message":"Invalid data Format","RetCode":110102})", 0},
  };
  for (const auto& c : cases) {
    // The backend's count runs on across the cases, so only the difference belongs to this one. It
    // is read right after the answer, which requires the agent to make the call before it replies.
    const size_t before = backend.CountCalls("/tellurix3.Transfer/Update");
    auto res = client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.answer) << c.body;
    EXPECT_EQ(backend.CountCalls("/tellurix3.Transfer/Update") - before, c.sent) << c.body;
  }
  EXPECT_EQ(backend.CountCalls("/tellurix3.Transfer/StringUpdate"), 1u);

  // The one-shot upload mode reaches the running agent.
  auto upload = RunProcess({AgentBinary(), "-c", agent.path_, "-u", "-d", "[" + value + "]"});
  EXPECT_EQ(upload.exit_code, 0) << upload.out << upload.err;
  EXPECT_EQ(upload.out, "success\n");

  const auto stats = json::parse(client.Get("/api/stats")->body);
  const std::string suffix = "{module=agent,type=gauge,interface=Update,protocol=grpc}";
  EXPECT_EQ(stats.size(), 8u) << stats;
  // The totals follow from the pushes above: the first update case brings 2 values and the -u run
  // 1, giving 3. The accepted upload counts as 1 under thirdpart, and the two refused uploads as 2
  // failed requests. A new case in the table can shift these numbers.
  EXPECT_EQ(stats["data"]["tellurix3.collect.success.data" + suffix], 3) << stats;
  EXPECT_EQ(stats["thirdpart"]["tellurix3.thirdpart.success.data" + suffix], 1) << stats;
  EXPECT_EQ(stats["thirdpart"]["tellurix3.thirdpart.failed.req" + suffix], 2) << stats;
  EXPECT_EQ(stats["buildin"].size(), 3u) << stats;
  EXPECT_TRUE(stats["plugin"]["tellurix3.collect.plugin.max.latency" + suffix].empty()) << stats;
}

TEST(HttpApi, MetricsExpositionPassesPromtool) {
  sim::BackendSim backend;
  RunningAgent agent(backend, "127.0.0.2", [](json& c) {
    c["interval"]["cpu"] = 1;
    c["transfer"]["enabled"] = true;
  });
  ASSERT_TRUE(agent.WaitListening()) << agent.process_->Err();
  auto client = agent.Client();
  // Overwritten on each poll, so the checks and promtool after the wait all see the same scrape,
  // the first one with a CPU usage sample.
  std::string text;
  ASSERT_TRUE(WaitUntil(
      [&] {
        text = client.Get("/api/metrics")->body;
        return text.find("sys_host_cpu_usage{cpu=\"cpu\"}") != std::string::npos;
      },
      20s))
      << text;
  // Each collector's health, beside the families above.
  EXPECT_NE(text.find("sys_host_collector_last_duration_seconds{collector=\"CpuMetrics\"}"), std::string::npos)
      << text;
  EXPECT_NE(text.find("sys_host_collector_calls_total{collector=\"CpuMetrics\",result=\"success\"}"),
            std::string::npos)
      << text;
  TempDir dir;
  const std::string file = dir.Write("metrics.txt", text);
  // promtool reads the exposition from standard input and exits non-zero when it cannot parse it
  // or a lint rule is broken; it must be on the PATH.
  auto check = RunProcess({"/bin/sh", "-c", "promtool check metrics < " + file});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err << text;
}

TEST(HttpApi, ReloadSwitchesTheLogLevel) {
  sim::BackendSim backend;
  RunningAgent agent(backend, "127.0.0.2", [](json& c) { c["log"]["loglevel"] = "INFO"; });
  ASSERT_TRUE(agent.WaitListening()) << agent.process_->Err();
  auto client = agent.Client();
  // A DEBUG line the push route writes: the transfer request of a first attempt.
  const std::string body = R"([{"Metric":"a.b.c","Endpoint":"h","Value":1,"Timestamp":5}])";
  // The same body is pushed before and after the reload, so the log level is the only setting that
  // differs between the two.
  ASSERT_EQ(client.Post("/api/update", body, "application/json")->status, 200);
  EXPECT_FALSE(LogText(agent).contains("[DEBUG]"));

  agent.config_["log"]["loglevel"] = "debug";
  WriteAgentConfig(agent.dir_, agent.config_);
  auto res = client.Get("/api/reload");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  ASSERT_EQ(client.Post("/api/update", body, "application/json")->status, 200);
  EXPECT_TRUE(WaitUntil([&] { return LogText(agent).contains("[DEBUG]"); }, 10s)) << LogText(agent);
  EXPECT_TRUE(LogText(agent).contains("[http][router] reload config,set the loglevel to debug"));
}

TEST(HttpApi, ListenerOutcomes) {
  sim::BackendSim backend;
  {  // "ip" 127.0.0.1 is served once; the bare-metal address is missing here.
    RunningAgent agent(backend, "127.0.0.1");
    ASSERT_TRUE(agent.WaitListening()) << agent.process_->Err();
    EXPECT_EQ(agent.Client().Get("/api")->status, 200);
    const std::string port = std::to_string(agent.port_);
    // Relies on a host without the bare-metal address. Waiting lets the agent finish that attempt
    // first; both checks then read one copy of the log.
    ASSERT_TRUE(WaitUntil([&] { return LogText(agent).contains("for BareMetal failed"); }, 10s));
    const std::string log = LogText(agent);
    EXPECT_TRUE(log.contains("[ERROR][http][startHttp4BareMetal] http server listen 192.168.101.1:" + port +
                             " failed, err: listen tcp 192.168.101.1:" + port + ": bind: "))
        << log;
    EXPECT_TRUE(log.contains("[ERROR][http][StartHttp] listen address: 127.0.0.1:" + port + " for BareMetal failed"))
        << log;

    // A second agent on the same port ends with status 1.
    auto second = RunProcess({AgentBinary(), "-c", agent.path_}, "", 30s);
    // The first agent is still in scope and holds the port, so the same configuration file makes
    // the second one's bind fail. The two spaces after [StartHttp] are part of the expected text.
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_TRUE(second.err.contains("[ERROR][http][StartHttp]  listen tcp 127.0.0.1:" + port +
                                    ": bind: address already in use"))
        << second.err;
  }
  {  // http.enabled false opens nothing.
    RunningAgent agent(backend, "127.0.0.2", [](json& c) { c["http"]["enabled"] = false; });
    // No port opens, so the start message takes the place of WaitListening; before it, a failed
    // connection would prove nothing.
    ASSERT_TRUE(agent.process_->WaitForOutput("start agent success", 30s));
    // The result is false only when no response came at all, so even a 404 would fail these
    // checks.
    EXPECT_FALSE(agent.Client().Get("/api"));
    EXPECT_FALSE(agent.Client("127.0.0.2").Get("/api"));
  }
}

TEST(HttpApi, CpuProfileOpensInThePprofTool) {
  sim::BackendSim backend;
  RunningAgent agent(backend, "127.0.0.2", [](json& c) {
    c["interval"]["cpu"] = 1;
    c["transfer"]["enabled"] = true;
  });
  ASSERT_TRUE(agent.WaitListening()) << agent.process_->Err();
  // Keep the agent busy while it is sampled.
  std::atomic<bool> done{false};
  // The load needs its own thread because the profile request blocks while it samples for 2
  // seconds, and a CPU profile only fills up while code is running.
  std::thread load([&] {
    auto client = agent.Client();
    while (!done) client.Get("/api/collect");
  });
  auto res = agent.Client().Get("/debug/pprof/profile?seconds=2");
  // Stop and join before the assertions: a failed ASSERT returns from the test, and destroying a
  // std::thread that is still joinable terminates the whole test program.
  done = true;
  load.join();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  TempDir dir;
  const std::string profile = dir.Write("cpu.prof", res->body);
  // The sampled addresses are resolved against the agent binary, so agent:: in the listing shows
  // that the profile both parses and matches the program.
  auto text = RunProcess({"/usr/bin/google-pprof", "--text", AgentBinary(), profile}, "", 120s);
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_TRUE(text.out.contains("agent::")) << text.out << text.err;
}

}  // namespace
}  // namespace agent::testing
