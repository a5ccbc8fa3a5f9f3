/*
 * Computes thread count, resident memory, start time and CPU share of a process from two proc
 * files. The stat line is cut into fields, which are looked up by their position; the start field
 * counts ticks since boot, so it becomes a wall-clock time only together with the boot time from
 * the second file. Each figure is set as soon as its inputs are known, so an early return keeps
 * those already filled in.
 */
#include "http/own_process.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/parse.h"
#include "host/read_file.h"

namespace agent::http {
namespace {

constexpr std::size_t kStatLimit = 64 << 10;
// The system-wide file has a line for each CPU and long interrupt counters, so it can be far
// longer than the single line of a process.
constexpr std::size_t kProcStatLimit = 4 << 20;

// The fields after the parenthesised command name, which may hold blanks and
// ")" itself: the third field of the line is the first of these.
std::vector<std::string_view> FieldsAfterName(std::string_view stat) {
  // The fields are views into the caller's text, which must outlive them. Without a ')' the list
  // is empty and every later lookup finds nothing.
  std::vector<std::string_view> fields;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  stat.remove_prefix(close + 1);
  size_t at = 0;
  while (at < stat.size()) {
    while (at < stat.size() && (stat[at] == ' ' || stat[at] == '\n')) ++at;
    const size_t end = stat.find_first_of(" \n", at);
    // After the trailing newline `at` has reached the end; the check keeps an empty field from
    // being added.
    if (at < stat.size()) fields.push_back(stat.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? stat.size() : end;
  }
  return fields;
}

std::optional<int64_t> BootTime(std::string_view proc_stat) {
  size_t at = 0;
  while (at < proc_stat.size()) {
    const size_t end = proc_stat.find('\n', at);
    const std::string_view line = proc_stat.substr(at, end == std::string_view::npos ? end : end - at);
    // The blank belongs to the prefix, so the number starts at offset 6.
    if (line.starts_with("btime ")) {
      auto value = base::ParseNumber<int64_t>(line.substr(6));
      if (value) return *value;
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string LocalRfc3339(int64_t unix_seconds) {
  const std::tm local = base::LocalTime(base::TimePoint(std::chrono::seconds(unix_seconds)));
  const long offset = local.tm_gmtoff;
  // Hours and minutes are taken from the absolute offset and the sign is printed apart: -12600
  // seconds is 210 minutes, written "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+', minutes / 60,
                     minutes % 60);
}

OwnProcess ReadOwnProcess(std::string_view root, double now_unix, int64_t ticks_per_second, int64_t page_size) {
  OwnProcess own;
  auto stat = host::ReadFileCapped(host::UnderRoot(root, "proc/self/stat"), kStatLimit);
  if (!stat) return own;
  // Counted from the state, the third field: utime 14, stime 15,
  // num_threads 20, starttime 22, rss 24.
  const auto fields = FieldsAfterName(*stat);
  auto field = [&](size_t number) -> std::optional<int64_t> {
    // The list starts at field 3, so field 14 is at index 11.
    if (number - 3 >= fields.size()) return std::nullopt;
    auto value = base::ParseNumber<int64_t>(fields[number - 3]);
    return value ? std::optional(*value) : std::nullopt;
  };
  if (auto threads = field(20)) own.threads = *threads;
  // For example, 25600 pages of 4096 bytes are 104857600 bytes, which gives 100.
  if (auto rss = field(24)) own.mem_mib = (*rss * page_size) >> 20;

  const auto utime = field(14), stime = field(15), start = field(22);
  auto proc_stat = host::ReadFileCapped(host::UnderRoot(root, "proc/stat"), kProcStatLimit);
  const auto boot = proc_stat ? BootTime(*proc_stat) : std::nullopt;
  // Start time and CPU share both need these values, and the tick rate is a divisor below. Threads
  // and memory are kept.
  if (!start || !boot || ticks_per_second <= 0) return own;
  const double started =
      static_cast<double>(*boot) + static_cast<double>(*start) / static_cast<double>(ticks_per_second);
  // Whole seconds only, while the CPU share uses the fraction: boot 1000 and 250 ticks at 100 per
  // second give 1002 here and 1002.5 in `started`.
  own.start_time = LocalRfc3339(*boot + *start / ticks_per_second);
  if (utime && stime) {
    const double elapsed = now_unix - started;
    const double cpu_seconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks_per_second);
    // With 200 ticks used at 100 per second and 10 seconds elapsed, this is 2 * 100 / 10 = 20. A
    // clock set back can make elapsed negative, which also gives 0.
    own.cpu_percent = elapsed > 0 ? cpu_seconds * 100 / elapsed : 0;
  }
  return own;
}

OwnProcess CurrentOwnProcess() {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ReadOwnProcess("/", now, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE));
}

}  // namespace agent::http
