/*
 * Measures the spill directory by running du and awk and parsing the number they print. Failures
 * count as 0, so the collector still returns its value.
 */
#include "collectors/filled.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/parse.h"
#include "config/config.h"
#include "host/command.h"
#include "host/text.h"
#include "log/log.h"

namespace agent::collectors {

double SpillVolumeMiB(const std::string& dir) {
  struct stat st {};
  // A missing directory gives 0 here without starting a command or logging an error.
  if (::stat(dir.c_str(), &st) != 0) return 0;
  // awk's int cuts the fraction: 1572864 bytes are 1.5 MiB and print as 1.
  const auto out = host::GetCmdOutBytes(fmt::format("du -b {} | awk '{{print int($1/1024/1024)}}'", dir));
  const auto volume = base::ParseNumber<double>(host::TrimSpace(out.value_or("")));
  if (!volume) {
    log::ERROR("[funcs][ProcessMetrics] strconv.ParseFloat failed:", volume.error());
    return 0;
  }
  return *volume;
}

metrics::CollectResult FilledDataCollector::Collect() {
  const double volume = SpillVolumeMiB(config::Current()->Resender.Datadir);
  return metrics::MetricValues{metrics::NewGaugeValue(metrics::FilledDataVolume, volume)};
}

}  // namespace agent::collectors
