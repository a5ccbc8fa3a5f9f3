// The parsers of /proc files, each on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/loadavg.h"
#include "host/meminfo.h"
#include "host/proc_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)agent::host::ParseProcStat(text);
  (void)agent::host::ParseMemInfo(text);
  (void)agent::host::ParseLoadAvg(text);
  return 0;
}
