/*
 * Builds one line from the wall clock and the time since program load and appends it to a file in
 * the log directory. WriteStartRecord opens the file, has StartTimeText format the time, then
 * writes and syncs the line. A failed open is reported and ends the attempt; after a failed write
 * the descriptor is still closed.
 */
#include "app/start_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/errno_text.h"
#include "base/text.h"
#include "log/log.h"

namespace agent::app {
namespace {

// Captured when the program image is loaded: the monotonic reference point.
const auto kProcessStart = std::chrono::steady_clock::now();

}  // namespace

std::string StartTimeText(std::chrono::system_clock::time_point now,
                          std::chrono::steady_clock::duration since_process_start) {
  using namespace std::chrono;
  const std::tm local = base::LocalTime(now);
  std::string text = base::LocalDateTimeText(now, local, ' ');
  const long offset = local.tm_gmtoff;
  // The sign is split off first, since quotient and remainder of a negative offset would each
  // carry a minus. An offset of -12600 gives 12600 / 3600 = 3 and 1800 / 60 = 30, printed as
  // "-0330".
  const long off_abs = offset < 0 ? -offset : offset;
  text += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', off_abs / 3600, off_abs % 3600 / 60,
                      local.tm_zone != nullptr ? local.tm_zone : "");
  const double mono = duration<double>(since_process_start).count();
  text += fmt::format(" m=+{:.9f}", mono);
  return text;
}

void WriteStartRecord(const std::string& logdir) {
  const std::string path = log::LogDir(logdir) + "/fatal.log";
  // O_APPEND puts each write at the current end of the file, so earlier records stay.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string line =
        fmt::format("[main] open fatal path err: open {}: {} \n", path, base::LowerFirst(base::ErrnoText(errno)));
    log::INFOF("{}", line);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  std::string record =
      fmt::format("agent start time: {}\n",
                  StartTimeText(std::chrono::system_clock::now(), std::chrono::steady_clock::now() - kProcessStart));
  if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
    log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: write {}: {}\n", path,
                base::LowerFirst(base::ErrnoText(errno)));
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace agent::app
