// The kernel-log line parser on arbitrary text, split into lines as the
// follower splits the log (cut at a small limit here, so that cut lines are
// tried too): a kernel line's message is a part of its line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "host/kernel_log_line.h"
#include "host/tail_follower.h"

namespace {

constexpr std::size_t kMaxLine = 256;

void ParseLine(std::string_view line) {
  if (line.size() > kMaxLine || line.find('\n') != std::string_view::npos) std::abort();
  const auto info = agent::host::AnalysisKlogString(line);
  if (!info) return;
  if (info->facility != "kernel") std::abort();
  if (info->message.data() < line.data() || info->message.data() + info->message.size() > line.data() + line.size())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  agent::host::LineSplitter splitter(kMaxLine);
  const std::function<void(std::string_view)> on_line = ParseLine;
  // In two pieces, so that a line may span two reads.
  splitter.Feed(text.substr(0, size / 2), on_line);
  splitter.Feed(text.substr(size / 2), on_line);
  splitter.Flush(on_line);
  return 0;
}
