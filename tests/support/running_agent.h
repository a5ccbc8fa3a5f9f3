// The built agent with its local API on a free loopback port, sending to a
// backend stand-in, for the length of a test.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend_sim.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::testing {

class RunningAgent {
 public:
  // `change` edits the configuration before the agent starts.
  explicit RunningAgent(const sim::BackendSim& backend, const std::string& ip = "127.0.0.2",
                        const std::function<void(nlohmann::json&)>& change = {});
  ~RunningAgent();  // SIGTERM, then waits
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  // Whether the agent started and its API answers.
  bool WaitListening();
  httplib::Client Client(const std::string& host = "127.0.0.1") const;

  TempDir dir_;
  int port_;
  nlohmann::json config_;
  std::string path_;
  std::optional<Process> process_;
};

// Everything the agent's log files hold so far.
std::string LogText(const RunningAgent& agent);

}  // namespace agent::testing
