// Profiling routes of the running agent, beneath "/debug/pprof/".
//
//   /debug/pprof/             index of the routes below
//   /debug/pprof/profile      CPU profile over ?seconds=N (default 30), in
//                             the format the pprof tool reads with the binary
//   /debug/pprof/threads      name and scheduler state of every thread
//   /debug/pprof/threadcreate number of threads, then the same list
//   /debug/pprof/cmdline      the command line, arguments separated by NUL
//   /debug/pprof/symbol       GET: "num_symbols: 1"; POST: addresses joined
//                             by "+" -> one "0x<addr> <function>" line each
//   /debug/pprof/heap, block, mutex, trace
//                             501 with a text saying why: the agent runs on
//                             the system allocator, which keeps no sampled
//                             heap profile, and C++ threads keep no record of
//                             blocking, lock contention or scheduling events
//
// One CPU profile runs at a time; a second request meanwhile is answered 500.
#pragma once

#include <string>

#include "http/router.h"

namespace agent::http {

// Adds the profiling routes. `proc_self` is the process's own /proc
// directory (the threads and the command line are read there).
void RegisterProfiling(Router& router, std::string proc_self = "/proc/self");

}  // namespace agent::http
