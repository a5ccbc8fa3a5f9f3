// The running agent's threads as top -H, perf and /debug/pprof/threads show
// them: each says what it does.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "backend_sim.h"
#include "support/process.h"
#include "support/running_agent.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// Thread id to name, from the process directory.
std::map<std::string, std::string> ThreadNames(pid_t pid) {
  std::map<std::string, std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names[task.path().filename().string()] = name;
  }
  return names;
}

TEST(ThreadNames, EveryThreadButTheMainOneSaysWhatItDoes) {
  sim::BackendSim backend;
  RunningAgent agent(backend, "127.0.0.2", [](nlohmann::json& c) { c["transfer"]["enabled"] = true; });
  ASSERT_TRUE(agent.WaitListening()) << agent.process_->Err();
  const pid_t pid = agent.process_->pid();
  // A sample of each kind: samplers, collection groups (those that never
  // block share a thread), pipeline, delivery, heartbeat, listener, logger.
  const char* expected[] = {"s.shared",    "s.monitored", "g.shared", "g.Top",      "pipe-consumer", "pipe-flusher",
                            "resend-main", "hb-alive",    "http-io",  "http-quick", "log-writer"};
  std::map<std::string, std::string> names;
  ASSERT_TRUE(WaitUntil(
      [&] {
        names = ThreadNames(pid);
        for (const char* want : expected) {
          bool found = false;
          for (const auto& [tid, name] : names) found = found || name == want;
          if (!found) return false;
        }
        return true;
      },
      20s));
  for (const auto& [tid, name] : names) {
    // The main thread keeps the program's name, which ps and pidof show.
    if (tid == std::to_string(pid)) {
      EXPECT_EQ(name, "agent");
    } else {
      EXPECT_NE(name, "agent") << "thread " << tid;
    }
  }
  const auto listed = agent.Client().Get("/debug/pprof/threads");
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->body.find("pipe-consumer"), std::string::npos) << listed->body;
}

}  // namespace
}  // namespace agent::testing
