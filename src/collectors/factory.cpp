#include "collectors/factory.h"

#include "collectors/cpu.h"
#include "collectors/diskio.h"
#include "collectors/filesystem.h"
#include "collectors/kernel_log.h"
#include "collectors/load.h"
#include "collectors/memory.h"
#include "collectors/network.h"

namespace agent::collectors {

std::vector<std::unique_ptr<metrics::Collector>> BuildCollectors(const CollectorContext& ctx) {
  std::vector<std::unique_ptr<metrics::Collector>> all;
  all.push_back(std::make_unique<LoadCollector>(ctx));
  all.push_back(std::make_unique<MemoryCollector>(ctx));
  all.push_back(std::make_unique<CpuCollector>(ctx));
  all.push_back(std::make_unique<IoCollector>(ctx));
  all.push_back(std::make_unique<NetCollector>(ctx));
  all.push_back(std::make_unique<DfCollector>(ctx));
  all.push_back(std::make_unique<KernelLogCollector>(ctx));
  return all;
}

}  // namespace agent::collectors
