// Termination signals: interrupt, terminate and quit.
//
// Until start-up has finished they keep their default actions, so a stop
// during a slow start-up ends the process at once. Every task runs with
// them blocked; once started, the main flow takes them synchronously, so a
// signal never interrupts a task half-way and the stop can drain the
// pipeline. Child processes get a clean mask from the shell runner.
#pragma once

#include <functional>
#include <string_view>

namespace agent::app {

// Gives the calling thread the termination signals' default actions, even
// when the parent started the process with them blocked.
void UnblockTerminationSignals();

// Runs `startup` on a thread of its own that blocks the termination signals
// (so every task it starts inherits the block) while the calling thread
// keeps their default actions; then blocks them in the calling thread too,
// ready for WaitForTerminationSignal. An exception of `startup` is thrown
// again here.
void RunStartup(const std::function<void()>& startup);

// Waits for the first termination signal and returns its number.
int WaitForTerminationSignal();

// "interrupt", "terminated", "quit" for the termination signals.
std::string_view SignalName(int sig);

}  // namespace agent::app
