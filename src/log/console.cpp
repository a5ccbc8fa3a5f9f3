#include "log/console.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "log/escape.h"

namespace agent::console {

void WriteLine(const std::source_location& where, std::string_view message) {
  const std::tm local = base::LocalTime(std::chrono::system_clock::now());
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, file,
                                 where.line());
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  log::AppendEscaped(line, message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void FatalLine(const std::source_location& where, std::string_view message) {
  WriteLine(where, message);
  std::exit(1);
}

}  // namespace agent::console
