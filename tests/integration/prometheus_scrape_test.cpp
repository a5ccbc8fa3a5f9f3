// A real Prometheus server scrapes the running agent's /api/metrics: the
// target is up and the CPU gauges arrive as series, as an operator's
// Prometheus would see them.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend_sim.h"
#include "support/agent_config.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// The vector result of an instant query, or an empty array while Prometheus
// is not answering yet.
nlohmann::json Query(int port, const std::string& expression) {
  httplib::Client client("127.0.0.1", port);
  const auto response = client.Get("/api/v1/query", httplib::Params{{"query", expression}}, httplib::Headers{});
  // A server that is still starting refuses the connection, which gives a null response. That
  // counts as no series yet, as does any status other than 200, so callers can poll without
  // handling errors.
  if (!response || response->status != 200) return nlohmann::json::array();
  // With exceptions turned off, a malformed body comes back as a discarded value, which is checked
  // before value() because that call throws on anything but an object.
  const auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded() || body.value("status", "") != "success") return nlohmann::json::array();
  return body["data"]["result"];
}

TEST(PrometheusScrape, ServerSeesTheAgentUpAndItsCpuSeries) {
  TempDir dir;
  sim::BackendSim backend;
  // Chosen before either process starts, because the agent listens on this port and the Prometheus
  // configuration names it as the scrape target.
  const int api_port = FreeLoopbackPort();
  auto config = BaseAgentConfig(dir);
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["interval"]["cpu"] = 1;
  config["http"] = {{"enabled", true}, {"listen_port", api_port}};
  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});

  const int prometheus_port = FreeLoopbackPort();
  const std::string prometheus_config = dir.Write("prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: agent
    metrics_path: /api/metrics
    static_configs:
      - targets: ['127.0.0.1:{}']
)",
                                                                                api_port));
  Process prometheus({"/usr/bin/prometheus", "--config.file=" + prometheus_config,
                      "--storage.tsdb.path=" + (dir / "tsdb"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});

  ASSERT_TRUE(WaitUntil(
      [&] {
        // Prometheus records up itself after each scrape: 1 on success, 0 on failure. A sample is
        // a pair of timestamp and value, with the value as a string, hence index 1 and the
        // comparison with "1".
        const auto up = Query(prometheus_port, R"(up{job="agent"})");
        return !up.empty() && up[0]["value"][1] == "1";
      },
      60s))
      << "Prometheus:\n"
      << prometheus.Err() << "\nagent:\n"
      << agent.Err();
  // A successful scrape only shows that the endpoint answered; the CPU series may arrive in a
  // later one, so it gets its own wait.
  ASSERT_TRUE(WaitUntil([&] { return !Query(prometheus_port, R"(sys_host_cpu_usage{cpu="cpu"})").empty(); }, 60s))
      << agent.Err();
  const auto usage = Query(prometheus_port, R"(sys_host_cpu_usage{cpu="cpu"})")[0];
  EXPECT_EQ(usage["metric"]["job"], "agent");
  const double percent = std::stod(usage["value"][1].get<std::string>());
  EXPECT_GE(percent, 0.0);
  EXPECT_LE(percent, 100.0);

  // An agent that ignored SIGTERM would be killed when Wait times out and report exit code -1.
  // Prometheus needs no such stop, as its destructor kills it before dir, declared earlier, goes
  // away.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().exit_code, 0);
}

}  // namespace
}  // namespace agent::testing
