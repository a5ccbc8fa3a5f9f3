/*
 * Turns procfs text into process figures. Most Read functions build a path under the given root,
 * read the file whole up to a cap and hand the text to the matching Parse function, which touches
 * no file. Directory scans all go through one helper that reports failures as text. That text
 * carries the system's error wording, which is how a process that ended is later told from a real
 * failure. CPU use and creation time are plain arithmetic on parsed samples, with the tick rate
 * passed in.
 */
#include "host/process.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/parse.h"
#include "host/read_file.h"
#include "host/text.h"
#include "log/log.h"

namespace agent::host {
namespace {

// unique_ptr calls this only for a non-null pointer, so a failed opendir is never passed to
// closedir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

std::string PidPath(std::string_view root, int32_t pid, std::string_view file) {
  return UnderRoot(root, fmt::format("proc/{}/{}", pid, file)).string();
}

// Refuses the empty name, signs and names such as "self", which leaves the process directories of
// /proc.
bool AllDigits(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Calls `each` with every entry name of `path` but "." and "..".
template <typename F>
std::expected<void, std::string> ForEachEntry(const std::string& path, F&& each) {
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be 0 before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") each(name);
    // The callback may have set errno, as a failed readlink in CountOpenFiles does; left standing,
    // it would turn the normal end of the directory into an error.
    errno = 0;
  }
  if (errno != 0) return std::unexpected(fmt::format("readdirent {}: {}", path, base::ErrnoText(errno)));
  return {};
}

}  // namespace

std::expected<PidStat, std::string> ParsePidStat(std::string_view text) {
  // For "42 (a) b) S 1 ..." the search from the right finds the second ")", so the words begin at
  // "S"; a search from the left would stop inside the name.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::unexpected("no command name in stat");
  // Fields after the name: 3 state, 4 ppid, ... 14 utime, 15 stime, 22 starttime.
  const auto words = Fields(text.substr(close + 1));
  // Field n of the kernel's numbering is words[n - 3], so field 14 is words[11] and field 22 is
  // words[19]. That last index is why at least 20 words are needed; the checks below rely on it.
  if (words.size() < 20) return std::unexpected(fmt::format("stat has {} fields after the name", words.size()));
  PidStat stat;
  if (words[0].size() != 1) return std::unexpected(fmt::format("bad state \"{}\"", words[0]));
  stat.State = words[0][0];
  auto ppid = base::ParseNumber<int32_t>(words[1]);
  auto utime = base::ParseNumber<uint64_t>(words[11]);
  auto stime = base::ParseNumber<uint64_t>(words[12]);
  auto start = base::ParseNumber<uint64_t>(words[19]);
  if (!ppid) return std::unexpected(std::move(ppid.error()));
  if (!utime) return std::unexpected(std::move(utime.error()));
  if (!stime) return std::unexpected(std::move(stime.error()));
  if (!start) return std::unexpected(std::move(start.error()));
  stat.Ppid = *ppid;
  stat.Utime = *utime;
  stat.Stime = *stime;
  stat.StartTime = *start;
  return stat;
}

std::expected<PidStat, std::string> ReadPidStat(std::string_view root, int32_t pid) {
  auto text = ReadFileCapped(PidPath(root, pid, "stat"), kPidFileLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParsePidStat(*text);
}

PidStatus ParsePidStatus(std::string_view text) {
  PidStatus status;
  // NextLine takes the line off the front of the text, which is what ends this loop, also when a
  // line without a colon is skipped. If a key came twice, the later line would win.
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "Name") {
      status.Name = value;
    } else if (key == "State") {
      // "S (sleeping)" becomes "S"; an empty value stays empty.
      status.State = value.substr(0, value.empty() ? 0 : 1);
    } else if (key == "PPid") {
      status.Ppid = base::ParseNumber<int32_t>(value).value_or(-1);
    }
  }
  return status;
}

std::expected<PidStatus, std::string> ReadPidStatus(std::string_view root, int32_t pid) {
  auto text = ReadFileCapped(PidPath(root, pid, "status"), kPidFileLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParsePidStatus(*text);
}

std::vector<std::string> ParseCmdline(std::string_view text) {
  std::vector<std::string> args;
  // "ls\0-l\0" gives "ls" and "-l"; without the trim a third, empty argument would follow. Empty
  // arguments in the middle are kept, but those at the very end are lost with the trailing NULs.
  const std::size_t end = text.find_last_not_of('\0');
  if (end == std::string_view::npos) return args;
  text = text.substr(0, end + 1);
  while (true) {
    const std::size_t nul = text.find('\0');
    // For the last argument nul is npos, and substr then takes all the rest.
    args.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    text.remove_prefix(nul + 1);
  }
}

std::expected<std::vector<std::string>, std::string> ReadCmdline(std::string_view root, int32_t pid) {
  auto text = ReadFileCapped(PidPath(root, pid, "cmdline"), kCmdlineLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParseCmdline(*text);
}

std::expected<uint64_t, std::string> ParseStatmResident(std::string_view text) {
  const auto words = Fields(NextLine(text));
  if (words.size() < 2) return std::unexpected("statm has fewer than 2 fields");
  return base::ParseNumber<uint64_t>(words[1]);
}

std::expected<uint64_t, std::string> ReadRssBytes(std::string_view root, int32_t pid) {
  auto text = ReadFileCapped(PidPath(root, pid, "statm"), kPidFileLimit);
  if (!text) return std::unexpected(std::move(text.error()));
  auto pages = ParseStatmResident(*text);
  if (!pages) return std::unexpected(std::move(pages.error()));
  // statm counts pages, so 250 pages of 4096 bytes give 1024000.
  return *pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::expected<int64_t, std::string> ParseBootTime(std::string_view proc_stat) {
  while (!proc_stat.empty()) {
    const auto words = Fields(NextLine(proc_stat));
    if (words.size() == 2 && words[0] == "btime") return base::ParseNumber<int64_t>(words[1]);
  }
  return std::unexpected("no btime in stat");
}

std::expected<int64_t, std::string> ReadBootTime(std::string_view root) {
  // /proc/stat grows with the number of CPUs and interrupts, hence a cap of 4 MiB, well above the
  // one for per-process files.
  auto text = ReadFileCapped(UnderRoot(root, "proc/stat"), 4 << 20);
  if (!text) return std::unexpected(std::move(text.error()));
  return ParseBootTime(*text);
}

// Multiplying before dividing keeps the milliseconds: 12345 ticks at 100 per second give 123450 ms
// after boot, where dividing first would give 123000. A tick rate of 0 or less yields the boot
// time itself, which also avoids a division by zero.
int64_t CreateTimeMs(const PidStat& stat, int64_t boot_time, int64_t ticks_per_second) {
  if (ticks_per_second <= 0) return boot_time * 1000;
  return boot_time * 1000 + static_cast<int64_t>(stat.StartTime * 1000 / static_cast<uint64_t>(ticks_per_second));
}

std::expected<std::vector<int32_t>, std::string> ListPids(std::string_view root) {
  std::vector<int32_t> pids;
  auto listed = ForEachEntry(UnderRoot(root, "proc").string(), [&](std::string_view name) {
    if (!AllDigits(name)) return;
    // A number that does not convert to int32_t is skipped and does not fail the list.
    if (auto pid = base::ParseNumber<int32_t>(name)) pids.push_back(*pid);
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return pids;
}

// Any failure of stat gives false, not only a missing directory.
bool PidExists(std::string_view root, int32_t pid) {
  struct stat st {};
  return ::stat(UnderRoot(root, fmt::format("proc/{}", pid)).c_str(), &st) == 0;
}

std::expected<std::size_t, std::string> CountOpenFiles(std::string_view root, int32_t pid) {
  const std::string dir = PidPath(root, pid, "fd");
  std::size_t count = 0;
  char target[PATH_MAX];
  auto listed = ForEachEntry(dir, [&](std::string_view name) {
    const std::string link = dir + "/" + std::string(name);
    // Only success matters, so a target cut at the buffer's size still counts. A descriptor closed
    // since the listing fails here and is left out.
    if (::readlink(link.c_str(), target, sizeof target) >= 0) ++count;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return count;
}

std::expected<std::size_t, std::string> CountTasks(std::string_view root) {
  const std::string proc = UnderRoot(root, "proc").string();
  // The process directories are collected first and listed afterwards, so the scan of /proc is
  // finished before the first task directory is opened.
  std::vector<std::string> task_dirs;
  auto listed = ForEachEntry(proc, [&](std::string_view name) {
    if (name[0] >= '0' && name[0] <= '9') task_dirs.push_back(proc + "/" + std::string(name) + "/task");
  });
  if (!listed) {
    log::ERROR("[sys][ProcessPercentThread] read file /proc/ error");
    return std::unexpected(std::move(listed.error()));
  }
  std::size_t count = 0;
  for (const auto& dir : task_dirs) {
    auto tasks = ForEachEntry(dir, [&](std::string_view name) {
      if (name[0] >= '0' && name[0] <= '9') ++count;
    });
    // A process that ended while the scan went on is simply not there.
    if (!tasks && IsVanished(tasks.error())) continue;
    if (!tasks) {
      log::ERRORF("[sys][ProcessPercentThread] read file {} error", dir);
      return std::unexpected(std::move(tasks.error()));
    }
  }
  return count;
}

std::expected<double, std::string> ReadPidMax(std::string_view root) {
  auto text = ReadFileCapped(UnderRoot(root, "proc/sys/kernel/pid_max"), 64);
  if (!text) return std::unexpected(std::move(text.error()));
  return base::ParseNumber<double>(TrimSpace(*text));
}

// Works only while messages contain ErrnoText, as those of ForEachEntry do. Wording without it
// would make CountTasks fail whenever a process ends during its scan.
bool IsVanished(std::string_view error) {
  return error.find(base::ErrnoText(ENOENT)) != std::string_view::npos ||
         error.find(base::ErrnoText(ESRCH)) != std::string_view::npos;
}

// From 100 to 250 ticks in 2 seconds at 100 ticks per second is 1.5 CPU seconds, so 75 percent;
// several busy threads can exceed 100. The sums become doubles before the subtraction, so a later
// sample that is smaller gives a negative result and not a huge unsigned one.
double CpuPercent(const PidStat& before, const PidStat& after, double elapsed_seconds, int64_t ticks_per_second) {
  if (elapsed_seconds <= 0 || ticks_per_second <= 0) return 0;
  const auto spent = static_cast<double>(after.Utime + after.Stime) - static_cast<double>(before.Utime + before.Stime);
  return spent / static_cast<double>(ticks_per_second) / elapsed_seconds * 100;
}

// sysconf may return -1; CpuPercent and CreateTimeMs both handle a rate of 0 or less.
int64_t TicksPerSecond() { return ::sysconf(_SC_CLK_TCK); }

}  // namespace agent::host
