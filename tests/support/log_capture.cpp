/*
 * Installs a process-wide logger that writes to a temporary directory, and takes it out again on
 * destruction. Reading works by logging a numbered marker and polling the files until it appears.
 */
#include "support/log_capture.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "log/rotate_logger.h"

namespace agent::testing {

LogCapture::LogCapture() { log::InitLogger(dir_.path().string(), "capture_", ".log", 50, "DEBUG"); }

LogCapture::~LogCapture() {
  if (auto mine = log::ExchangeLogger(nullptr)) mine->Close();
}

std::string LogCapture::Lines() {
  const std::string marker = "capture marker " + std::to_string(++markers_);
  log::ERROR(marker);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with("capture_")) all += ReadFile(entry.path());
    // Cuts after the last newline before the marker, dropping the marker's own line. When no
    // newline precedes it, npos + 1 wraps to 0 and the result is empty.
    if (auto at = all.find(marker); at != std::string::npos) return all.substr(0, all.rfind('\n', at) + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("log marker never written");
}

}  // namespace agent::testing
