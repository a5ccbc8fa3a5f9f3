// System-wide open file handles against their limit.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "collectors/context.h"
#include "metrics/collector.h"

namespace agent::collectors {

struct OpenFileFigures {
  double Used = 0;  // allocated handles, first field of file-nr
  double Max = 0;   // the smaller of file-max and the hard nofile limit for all users

  bool operator==(const OpenFileFigures&) const = default;
};

// Reads <root>/proc/sys/fs/file-nr, <root>/proc/sys/fs/file-max and
// <root>/etc/security/limits.conf. When no "* hard nofile" line is in force
// the limit is file-max alone; a missing limits file, a read failure or a
// number that does not convert is logged and fails.
[[nodiscard]] std::expected<OpenFileFigures, std::string> ReadOpenFileFigures(std::string_view root = "/");

class OpenFileCollector final : public metrics::Collector {
 public:
  explicit OpenFileCollector(const CollectorContext& ctx) : root_(ctx.host_root) {}

  std::string_view Name() const override { return "OpenFileNum"; }

  // "sys.host.open.file.used", ".used.percent" (used / max: the ratio, not
  // a percent) and ".max", no tags. Fails when the figures cannot be read
  // (already logged).
  metrics::CollectResult Collect() override;

 private:
  const std::string root_;
};

}  // namespace agent::collectors
