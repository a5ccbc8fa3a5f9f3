/*
 * Builds the agent's collectors from one context and returns them as a list of owning pointers, in
 * the order in which they are added. Each call creates new instances, so state that a collector
 * keeps between passes, such as a pattern cache, belongs to that one list.
 */
#include "collectors/factory.h"

#include "collectors/commands.h"
#include "collectors/cpu.h"
#include "collectors/diskio.h"
#include "collectors/filesystem.h"
#include "collectors/filled.h"
#include "collectors/kernel_log.h"
#include "collectors/load.h"
#include "collectors/memory.h"
#include "collectors/network.h"
#include "collectors/openfile.h"
#include "collectors/process.h"
#include "collectors/self.h"

namespace agent::collectors {

std::vector<std::unique_ptr<metrics::Collector>> BuildCollectors(const CollectorContext& ctx) {
  std::vector<std::unique_ptr<metrics::Collector>> all;
  all.push_back(std::make_unique<LoadCollector>(ctx));
  all.push_back(std::make_unique<MemoryCollector>(ctx));
  all.push_back(std::make_unique<CpuCollector>(ctx));
  // Keeps a reference to the disk history reached through `ctx` instead of a copy, so that history
  // must outlive the returned collectors.
  all.push_back(std::make_unique<IoCollector>(ctx));
  all.push_back(std::make_unique<NetCollector>(ctx));
  all.push_back(std::make_unique<DfCollector>(ctx));
  all.push_back(std::make_unique<KernelLogCollector>(ctx));
  all.push_back(std::make_unique<PortCollector>(ctx));
  all.push_back(std::make_unique<ProcessMetricsSafeCollector>(ctx));
  all.push_back(std::make_unique<ProcessStatusCollector>(ctx));
  all.push_back(std::make_unique<ProcessPercentCollector>(ctx));
  all.push_back(std::make_unique<TopCollector>(ctx));
  all.push_back(std::make_unique<SocketStatCollector>(ctx));
  all.push_back(std::make_unique<OpenFileCollector>(ctx));
  all.push_back(std::make_unique<FilledDataCollector>(ctx));
  all.push_back(std::make_unique<AgentCollector>(ctx));
  all.push_back(std::make_unique<AgentAddrCollector>(ctx));
  all.push_back(std::make_unique<AgentRetryCollector>(ctx));
  return all;
}

}  // namespace agent::collectors
