// The console log: standard error, one line per call, prefixed with the
// local date and time and the source file and line of the call:
//   2024/05/07 09:03:41 main.cpp:42: message
// Used before the log files exist and for start and stop lines.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace agent::console {

// A format string that also captures where it was written.
template <typename... Args>
struct LocatedFormat {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <typename S>
  consteval LocatedFormat(  // NOLINT(google-explicit-constructor)
      const S& s, std::source_location loc = std::source_location::current())
      : format(s), where(loc) {}
};

// Writes one line: the message escaped and cut as log/escape.h says, and a
// line feed.
void WriteLine(const std::source_location& where, std::string_view message);

template <typename... Args>
void Printf(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  WriteLine(f.where, fmt::format(f.format, std::forward<Args>(args)...));
}

// Prints the line, runs the hook given to OnFatalExit (if any), writes the
// log lines still queued and ends the process with status 1, without the
// exit-time destructors that would run under the tasks still going. Only
// the first of concurrent fatal exits runs; the others wait for its end.
[[noreturn]] void FatalLine(const std::source_location& where, std::string_view message);

// What a fatal exit does before it ends the process: the running agent hands
// the values its pipeline holds to the spill store, as a stop does.
void OnFatalExit(std::function<void()> before_exit);

template <typename... Args>
[[noreturn]] void Fatalf(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  FatalLine(f.where, fmt::format(f.format, std::forward<Args>(args)...));
}

}  // namespace agent::console
