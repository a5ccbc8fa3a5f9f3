/*
 * Writes a configuration into a temporary directory, starts the agent binary on it as a child
 * process and hands out HTTP clients for its local API. The constructor does not wait for the
 * agent to come up, so a test calls WaitListening before it sends requests.
 */
#include "support/running_agent.h"

#include <signal.h>

#include <filesystem>

#include "support/agent_config.h"
#include "support/loopback.h"
#include "support/wait_until.h"

namespace agent::testing {

using namespace std::chrono_literals;

RunningAgent::RunningAgent(const sim::BackendSim& backend, const std::string& ip,
                           const std::function<void(nlohmann::json&)>& change)
    : port_(FreeLoopbackPort()) {
  config_ = BaseAgentConfig(dir_);
  config_["ip"] = ip;
  config_["transfer"]["addr"] = backend.address();
  config_["heartbeat"]["addr"] = backend.address();
  config_["http"] = {{"enabled", true}, {"listen_port", port_}};
  // Runs after the defaults are set, so a test can override them. Client keeps using port_,
  // whatever listen_port is changed to.
  if (change) change(config_);
  path_ = WriteAgentConfig(dir_, config_);
  process_.emplace(std::vector<std::string>{AgentBinary(), "-c", path_});
}

RunningAgent::~RunningAgent() {
  process_->Signal(SIGTERM);
  process_->Wait();
}

bool RunningAgent::WaitListening() {
  return process_->WaitForOutput("start agent success", 30s) &&
         WaitUntil([&] { return Client().Get("/api").operator bool(); }, 10s);
}

httplib::Client RunningAgent::Client(const std::string& host) const {
  httplib::Client client(host, port_);
  client.set_read_timeout(30, 0);
  return client;
}

std::string LogText(const RunningAgent& agent) {
  std::string all;
  std::error_code ec;
  // With the error code, a missing log directory yields no entries instead of an exception.
  // Directory order is unspecified, so the files may be joined in any order.
  for (const auto& entry : std::filesystem::directory_iterator(agent.dir_.path() / "log", ec)) {
    all += ReadFile(entry.path());
  }
  return all;
}

}  // namespace agent::testing
