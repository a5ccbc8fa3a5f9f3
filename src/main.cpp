// The agent's entry: command line, one-shot upload mode, the start-up
// sequence in its fixed order, and the wait for a termination signal, at
// which the values still in the pipeline go to the spill store.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>

#include "app/flags.h"
#include "app/runtime.h"
#include "app/signals.h"
#include "app/start_record.h"
#include "app/upload.h"
#include "base/version.h"
#include "config/load.h"
#include "log/console.h"
#include "log/log.h"
#include "log/rotate_logger.h"

namespace {

using namespace agent;

// How long a stop waits for the pipeline's values to reach the spill store.
// The drain bounds its own waits (a few seconds for the last passes and a
// call under way); this only guards against a spill directory that hangs.
constexpr std::chrono::seconds kDrainLimit{10};

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  app::UnblockTerminationSignals();
  // gRPC's locks are absl mutexes, and Debian's absl tracks the order of
  // every lock taken to report deadlock cycles: a debugging aid that costs a
  // graph update per lock, paid by every call and timer tick.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  auto parsed = app::ParseFlags(std::vector<std::string>(argv, argv + argc));
  if (auto* exit = std::get_if<app::FlagExit>(&parsed)) {
    std::fputs(exit->text.c_str(), stderr);
    return exit->status;
  }
  const auto& flags = std::get<app::Flags>(parsed);

  if (flags.version) {
    Say(std::string(kVersion));
    return 0;
  }
  if (flags.upload) {
    config::LoadConfig(flags.config_file, false);
    auto outcome = app::Upload(config::Current()->Http.ListenPort, flags.data);
    Say(outcome.line);
    return outcome.status;
  }

  // Everything that starts tasks runs on the start-up thread: the tasks
  // inherit its blocked termination signals.
  std::optional<app::Runtime> runtime;
  std::expected<void, std::string> started;
  app::RunStartup([&] {
    config::LoadConfig(flags.config_file, true);
    const auto cfg = config::Current();
    log::InitLogger(cfg->Log.Logdir, cfg->Log.Logprefix, cfg->Log.Logsuffix, cfg->Log.Logsize, cfg->Log.Loglevel);
    runtime.emplace();
    started = runtime->Start();
  });
  if (!started) {
    log::ERRORF("[main] start agent failed: {}", started.error());
    fmt::print(stderr, "[main] start agent failed: {}\n", started.error());
    log::CloseLogger();
    std::fflush(nullptr);
    std::_Exit(1);  // tasks run by now: no exit-time destructors under them
  }

  // A fatal error from now on (a reload that meets a broken file, a
  // listener that fails, the delayed address discovery) stores the
  // pipeline's values as a stop does.
  console::OnFatalExit([&runtime] { runtime->Drain(kDrainLimit); });
  log::INFO("[main] start agent success");
  Say("[main] start agent success");
  app::WriteStartRecord(config::Current()->Log.Logdir);

  int sig = app::WaitForTerminationSignal();
  console::Printf("[main] stop begin.Signal: {}\n", app::SignalName(sig));
  log::INFOF("[main] stop agent.Signal: {}\n", app::SignalName(sig));
  if (!runtime->Drain(kDrainLimit)) {
    log::ERRORF("[main] values still being sent after {}s are not stored\n", kDrainLimit.count());
  }
  console::Printf("[main] stopping agent ok");
  log::CloseLogger();  // writes the lines still queued
  std::fflush(nullptr);
  std::_Exit(0);  // the other tasks are abandoned as they are
}
