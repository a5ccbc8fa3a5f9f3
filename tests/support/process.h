// Runs a program as a child process with its output captured, for the tests
// that exercise the built binaries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace agent::testing {

struct ProcessResult {
  int exit_code = -1;   // exit status, or -1 when killed by a signal
  int term_signal = 0;  // signal that ended it, 0 when it exited
  std::string out;      // standard output
  std::string err;      // standard error
};

// A started child process. Its standard output and error go to files read
// back by Wait/Out/Err. The destructor kills a child that is still running.
class Process {
 public:
  // `argv[0]` is the program path; `cwd` empty keeps the current directory.
  explicit Process(std::vector<std::string> argv, std::string cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the end; kills the child with SIGKILL once `timeout` passed.
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What the child has written so far.
  std::string Out() const;
  std::string Err() const;
  // Polls the output streams until `text` shows up in either or `timeout` passed.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // Waits until the child has exec'd its program: its command line in /proc
  // holds `text`. False once `timeout` passed.
  bool WaitForExec(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_path_;
  std::string err_path_;
};

// Starts the program and waits for it to end.
ProcessResult RunProcess(std::vector<std::string> argv, std::string cwd = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace agent::testing
