/*
 * Starts a child with fork and exec, sends its output to two temporary files and polls for its
 * end, its output or its command line. Files rather than pipes mean that the child never blocks on
 * a full pipe and that output can be read while it runs. Once the child is reaped, its pid is no
 * longer signalled.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace agent::testing {
namespace {

std::string MakeCaptureFile(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-proc-XXXXXX").string();
  // mkstemp replaces the X characters in place, so pattern holds the real file name afterwards.
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error(std::string("mkstemp failed for ") + tag);
  close(fd);
  return pattern;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::string cwd)
    : out_path_(MakeCaptureFile("stdout")), err_path_(MakeCaptureFile("stderr")) {
  // These pointers refer to the strings in argv, which must stay unchanged until execv; the list
  // ends in a null pointer, as execv requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    int err = open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    int in = open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers inherited from the test runner. 126 marks a
    // failed setup, 127 a failed execv.
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Start the child with a clean signal state whatever the test runner set.
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask survives execv, so without this a SIGTERM blocked in the runner would
    // stay pending in the child.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() {
  // After reaping, the kernel may give the pid to another process, so only an unreaped child is
  // killed.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::remove(out_path_.c_str());
  std::remove(err_path_.c_str());
}

void Process::Signal(int sig) const {
  if (!reaped_) kill(pid_, sig);
}

ProcessResult Process::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // SIGKILL cannot be caught, so the blocking waitpid that follows returns. The result then
      // normally shows term_signal 9 and exit_code -1.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.out = Out();
  result.err = Err();
  return result;
}

std::string Process::Out() const { return ReadFile(out_path_); }
std::string Process::Err() const { return ReadFile(err_path_); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The check comes before the deadline test, so even a zero timeout looks once.
  do {
    if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool Process::WaitForExec(const std::string& text, std::chrono::milliseconds timeout) const {
  const std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    std::ifstream in(path, std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments in cmdline are separated by NUL bytes, so text has to lie within one argument.
    // Until execv the child still shows the test runner's command line, so text must not occur
    // there either.
    if (cmdline.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

ProcessResult RunProcess(std::vector<std::string> argv, std::string cwd, std::chrono::milliseconds timeout) {
  Process p(std::move(argv), std::move(cwd));
  return p.Wait(timeout);
}

}  // namespace agent::testing
