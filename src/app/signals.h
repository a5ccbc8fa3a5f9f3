// Termination signals: interrupt, terminate and quit are blocked in every
// thread (the mask is set before any task starts) and taken synchronously by
// the main flow, so a signal never interrupts a task half-way.
#pragma once

#include <string_view>

namespace agent::app {

// Blocks the termination signals in the calling thread and the threads it
// starts afterwards. Call first thing in main.
void BlockTerminationSignals();

// Waits for the first termination signal and returns its number.
int WaitForTerminationSignal();

// "interrupt", "terminated", "quit" for the termination signals.
std::string_view SignalName(int sig);

}  // namespace agent::app
