/*
 * Moves the termination signals between blocked and deliverable through per-thread masks;
 * RunStartup must come before WaitForTerminationSignal, whose sigwait needs them blocked in every
 * thread.
 */
#include "app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <thread>

#include "base/thread_name.h"

namespace agent::app {
namespace {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

void SetTerminationMask(int how) {
  const sigset_t set = TerminationSet();
  pthread_sigmask(how, &set, nullptr);
}

}  // namespace

void UnblockTerminationSignals() { SetTerminationMask(SIG_UNBLOCK); }

void RunStartup(const std::function<void()>& startup) {
  std::exception_ptr failure;
  SetTerminationMask(SIG_BLOCK);  // inherited by the start-up thread
  std::thread thread([&] {
    base::NameThisThread("startup");
    // An exception that left a thread function would end the process, so it is carried over the
    // join, after which `failure` can be read without a race.
    try {
      startup();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  SetTerminationMask(SIG_UNBLOCK);  // this thread alone takes them, with their default actions
  thread.join();
  // Blocked before the rethrow, so the caller gets the same mask whether start-up succeeded or
  // threw.
  SetTerminationMask(SIG_BLOCK);
  if (failure) std::rethrow_exception(failure);
}

int WaitForTerminationSignal() {
  const sigset_t set = TerminationSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return "unknown signal";
  }
}

}  // namespace agent::app
