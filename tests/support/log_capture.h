// Sends the process-wide log into a temporary directory for the length of a
// test, so the test can read back what was logged.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace agent::testing {

class LogCapture {
 public:
  LogCapture();   // the log files go to a directory of their own, at level DEBUG
  ~LogCapture();  // the next log call creates the default logger again
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far: writes a marker line, waits until the writer
  // has written it and returns the lines before it.
  std::string Lines();

 private:
  TempDir dir_;
  int markers_ = 0;
};

}  // namespace agent::testing
