/*
 * Builds the JSON configuration for an agent under test, writes it to disk and reads back the logs
 * that result. A test takes the base object, changes single keys and passes it to the writer,
 * whose returned path goes on the agent's command line. The log directory and file prefix set in
 * the base are the ones the log reader looks for, so the two must change together.
 */
#include "support/agent_config.h"

#include <filesystem>
#include <system_error>

namespace agent::testing {

// Transfer, HTTP and resend start disabled, so a test switches on just what it needs and supplies
// the matching address or port.
nlohmann::json BaseAgentConfig(const TempDir& dir) {
  return {
      {"ip", "127.0.0.1"},
      {"zk", ""},
      {"plugin", {{"dir", ""}, {"wget", ""}}},
      {"heartbeat", {{"ns", "/tellurix3/heartbeat"}, {"timeout", 2}, {"alive_interval", 60}}},
      {"transfer",
       {{"addr", ""},
        {"ns", "/tellurix3/transfer"},
        {"gray", ""},
        {"enabled", false},
        {"interval", 60},
        {"timeout", 2}}},
      {"interval", {{"cpu", 60}, {"net", 60}, {"mem", 60}, {"load", 60}, {"diskio", 60}, {"agent", 60}}},
      {"log",
       {{"logdir", dir / "log"},
        {"logprefix", "corvanekit_"},
        {"logsuffix", ".log"},
        {"logsize", 50},
        {"logtotalsize", 500},
        {"loglevel", "DEBUG"},
        {"logretention", 86400}}},
      {"limit", {{"cpu_disable", false}, {"memory_disable", false}, {"cpu", 0.5}, {"memory", 512}}},
      {"collector", {{"ifaceprefix", {"eth"}}}},
      {"http", {{"enabled", false}, {"listen_port", 1}}},
      {"package", {{"size", 100}, {"frequency", 5}, {"queuelen", 1000}}},
      {"resend",
       {{"enabled", false},
        {"splittime", 600},
        {"retentiontime", 3600},
        {"datadir", dir / "resend"},
        {"datadirgray", dir / "resendgray"}}},
  };
}

std::string WriteAgentConfig(const TempDir& dir, const nlohmann::json& config) {
  return dir.Write("cfg.json", config.dump(2));
}

std::string AllLogFiles(const TempDir& dir) {
  std::string all;
  std::error_code ec;
  // The error code keeps a missing log directory from throwing; the result is then an empty
  // string. Directory order is unspecified, so text from several files may not be in time order.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "log", ec))
    if (entry.path().filename().string().starts_with("corvanekit_")) all += ReadFile(entry.path());
  return all;
}

std::string AgentBinary() { return std::string(AGENT_BIN_DIR) + "/agent"; }

}  // namespace agent::testing
