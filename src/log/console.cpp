/*
 * Prints console lines and carries out a fatal exit in a fixed order: the line first, then the
 * hook stored by OnFatalExit, the file logger's close, and the end of the process.
 */
#include "log/console.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "log/escape.h"
#include "log/log.h"

namespace agent::console {

void WriteLine(const std::source_location& where, std::string_view message) {
  const std::tm local = base::LocalTime(std::chrono::system_clock::now());
  std::string_view file = where.file_name();
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", local.tm_year + 1900,
                                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, file,
                                 where.line());
  // AppendEscaped would turn a closing line feed into \x0a, so one is dropped first.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  log::AppendEscaped(line, message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {

std::mutex& HookMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::function<void()>& Hook() {  // guarded by HookMutex()
  static auto* hook = new std::function<void()>;
  return *hook;
}

}  // namespace

void OnFatalExit(std::function<void()> before_exit) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(before_exit);
}

void FatalLine(const std::source_location& where, std::string_view message) {
  WriteLine(where, message);
  static std::atomic<bool> exiting{false};
  // exchange returns the earlier value: false for the first caller, true for later ones, whose own
  // line is already printed.
  if (exiting.exchange(true)) {
    for (;;) ::pause();  // the first fatal exit ends the process
  }
  std::function<void()> before_exit;
  {
    // The hook is copied under the lock and run after its release, so a hook that calls
    // OnFatalExit does not deadlock.
    std::lock_guard lock(HookMutex());
    before_exit = Hook();
  }
  if (before_exit) before_exit();
  log::CloseLogger();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace agent::console
