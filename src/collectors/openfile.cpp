/*
 * Combines two kernel figures with an optional per-user limit into one used/max pair and reports
 * it as three values. ReadOpenFileFigures does the reading, logs what fails and stops at the first
 * failure, so the collector gets a complete pair or nothing. Both kinds of file pass through the
 * same capped read and parser, told apart by a mode.
 */
#include "collectors/openfile.h"

#include <algorithm>

#include "base/parse.h"
#include "host/command_output.h"
#include "host/read_file.h"
#include "log/log.h"

namespace agent::collectors {
namespace {

// In bytes: 1 << 20 is 1048576, the cap passed for the kernel files as well as limits.conf.
constexpr std::size_t kLimitsFileLimit = 1 << 20;

// getSysOpenFileStat: the fields of `relative` under `root` in `mode`.
std::expected<std::vector<std::string>, std::string> SysOpenFileStat(std::string_view root, std::string_view relative,
                                                                     int mode) {
  auto text = host::ReadFileCapped(host::UnderRoot(root, relative), kLimitsFileLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  return host::ParseSysOpenFileStat(*text, mode);
}

// The first field as a number; "no field" when there is none.
std::expected<double, std::string> FirstNumber(const std::vector<std::string>& fields, std::size_t index = 0) {
  // The bound check keeps a line with too few fields from being indexed past its end.
  if (fields.size() <= index) return std::unexpected("no field");
  return base::ParseNumber<double>(fields[index]);
}

}  // namespace

std::expected<OpenFileFigures, std::string> ReadOpenFileFigures(std::string_view root) {
  const auto nr = SysOpenFileStat(root, "proc/sys/fs/file-nr", 0);
  if (!nr) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: {}", nr.error());
    return std::unexpected(nr.error());
  }
  const auto used = FirstNumber(*nr);
  if (!used) {
    log::ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: {}", used.error());
    return std::unexpected(used.error());
  }
  const auto max_fields = SysOpenFileStat(root, "proc/sys/fs/file-max", 0);
  if (!max_fields) {
    log::ERRORF("[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: {}", max_fields.error());
    return std::unexpected(max_fields.error());
  }
  const auto global_max = FirstNumber(*max_fields);
  if (!global_max) {
    log::ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: {}", global_max.error());
    return std::unexpected(global_max.error());
  }
  // Starting from the global limit makes the std::min below a no-op when no per-user line applies.
  double local_max = *global_max;
  const auto limits = SysOpenFileStat(root, "etc/security/limits.conf", 1);
  // kLimitUnable is the one error let through, leaving local_max at file-max; other errors end the
  // read.
  if (!limits && limits.error() != host::kLimitUnable) {
    log::ERRORF("[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: {}", limits.error());
    return std::unexpected(limits.error());
  }
  if (limits) {
    // Index 3 is the value in a line such as "* hard nofile 65535", after the user, type and item.
    // With a file-max of 1000000 that line gives a Max of 65535.
    const auto local = FirstNumber(*limits, 3);
    if (!local) {
      log::ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: {}", local.error());
      return std::unexpected(local.error());
    }
    local_max = *local;
  }
  return OpenFileFigures{*used, std::min(*global_max, local_max)};
}

metrics::CollectResult OpenFileCollector::Collect() {
  const auto figures = ReadOpenFileFigures(root_);
  // The error text is dropped here because ReadOpenFileFigures has already logged it.
  if (!figures) return metrics::MissingValues();
  return metrics::MetricValues{metrics::NewGaugeValue(metrics::OpenFileUsed, figures->Used),
                               metrics::NewGaugeValue(metrics::OpenFileUsedPercent, figures->Used / figures->Max),
                               metrics::NewGaugeValue(metrics::OpenFileMax, figures->Max)};
}

}  // namespace agent::collectors
