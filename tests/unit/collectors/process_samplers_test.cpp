/*
 * Runs the CPU sampling passes against real child processes and checks which pids end up in the
 * history, and how the updater's pid is looked up. A pass sleeps on a timer, so the tests hand it
 * a ManualTimer, and DriveThrough runs it in a second thread while the calling thread moves time
 * on.
 */
#include "collectors/process_samplers.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/manual_timer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::collectors {
namespace {

// Runs `pass` in a task and moves `timer` on by a window whenever the task
// sleeps, until the pass is done.
void DriveThrough(testing::ManualTimer& timer, const std::function<void(std::stop_token)>& pass) {
  // Written by the task and read by the loop below. It is declared before the thread, so it is
  // still alive when the jthread joins on return.
  std::atomic<bool> done{false};
  std::jthread task([&](std::stop_token stop) {
    pass(stop);
    done = true;
  });
  while (!done) {
    // The wait gives up after 20 ms so that the loop looks at `done` again when the pass ends
    // without another sleep.
    if (timer.WaitForSleepers(1, std::chrono::milliseconds(20))) timer.Advance(kCpuWindow);
  }
}

// A sleeping child whose command line reads <dir>/agent-update/bin/agent-update.
std::unique_ptr<testing::Process> StartUpdater(const testing::TempDir& dir) {
  const auto bin = dir.path() / "agent-update/bin";
  std::filesystem::create_directories(bin);
  // A second updater in the same directory reuses the link, since creating an existing link would
  // throw.
  if (!std::filesystem::exists(bin / "agent-update"))
    std::filesystem::create_symlink("/bin/sleep", bin / "agent-update");
  return std::make_unique<testing::Process>(std::vector<std::string>{(bin / "agent-update").string(), "30"});
}

bool UpdaterVisible(pid_t pid) {
  // Polls for up to about 2 s (200 times 10 ms), because a new child shows its own command line
  // only after exec.
  for (int i = 0; i < 200; ++i) {
    auto found = GetUpdaterPid();
    if (found && *found == std::to_string(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(GetUpdaterPid, NoneOneOrSeveral) {
  EXPECT_EQ(GetUpdaterPid().error(), "process not exist");
  testing::TempDir dir;
  auto first = StartUpdater(dir);
  // The first updater must be visible before the second starts. Otherwise the loop below could
  // stop at once on "process not exist".
  ASSERT_TRUE(UpdaterVisible(first->pid()));
  auto second = StartUpdater(dir);
  for (int i = 0; i < 200 && GetUpdaterPid().has_value(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(GetUpdaterPid().error(), "multiple process");
}

TEST(UpdateProcessStat, MeasuresTheAgentAndItsUpdater) {
  testing::Process updater({"/bin/sleep", "30"});
  ProcessCpuHistory history;
  testing::ManualTimer timer;
  DriveThrough(timer, [&](std::stop_token stop) {
    UpdateProcessStat(history, timer, stop, [&] { return std::to_string(updater.pid()); });
  });
  const auto stored = history.Snapshot();
  // One entry for this test process, one for the child.
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored.contains(getpid()));
  EXPECT_TRUE(stored.contains(updater.pid()));

  ProcessCpuHistory alone;
  DriveThrough(timer, [&](std::stop_token stop) {
    UpdateProcessStat(alone, timer, stop, [] { return std::unexpected<std::string>("process not exist"); });
  });
  // A failed lookup costs just the updater's entry; the agent's own is still stored.
  EXPECT_EQ(alone.Snapshot().size(), 1u);
}

TEST(UpdateCommonProcessStat, MeasuresEveryProcessOfTheMonitoredNames) {
  // The odd duration doubles as the name to look for, as an argument (type 2) that two children
  // share and the third lacks.
  testing::Process a({"/bin/sleep", "30.0417"});
  testing::Process b({"/bin/sleep", "30.0417"});
  testing::Process other({"/bin/sleep", "30.5"});
  MonitorLists lists;
  tellurix3::MonitorProcess target;
  target.set_processname("30.0417");
  target.set_processtype(2);
  lists.Replace({{target}, {}});
  ProcessCpuHistory history;
  testing::ManualTimer timer;
  DriveThrough(timer, [&](std::stop_token stop) { UpdateCommonProcessStat(history, lists, timer, stop); });
  const auto stored = history.Snapshot();
  EXPECT_TRUE(stored.contains(a.pid()));
  EXPECT_TRUE(stored.contains(b.pid()));
  EXPECT_FALSE(stored.contains(other.pid()));
}

}  // namespace
}  // namespace agent::collectors
