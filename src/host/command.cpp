#include "host/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/rand.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "log/log.h"

extern char** environ;

namespace agent::host {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `name` itself when it holds a slash, else the first executable file of
// that name in the directories of PATH; empty when there is none.
std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : std::string();
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// Moves `fd` above the standard descriptors, so that the child's dup2 onto
// 0, 1 and 2 never meets its own source.
base::UniqueFd AboveStandard(int fd) {
  if (fd < 0 || fd > 2) return base::UniqueFd(fd);
  base::UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  ::close(fd);
  return moved;
}

std::string WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? std::string() : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    return "signal: " + base::LowerFirst(::strsignal(WTERMSIG(status)));
  }
  return fmt::format("wait status {}", status);
}

// Runs in the child of vfork until exec: the child shares the parent's
// memory, so only system calls on its own stack. Signals are blocked on
// entry; the handlers go back to their defaults before the mask is cleared,
// so no handler of the parent ever runs in the child.
[[noreturn]] void ExecChild(const char* path, char* const* argv, int out_fd, int null_fd) {
  // Through the system call itself: the C library refuses to touch the two
  // signals it keeps for its threads, which may still be ignored here.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
  } dfl{nullptr, 0, nullptr, 0};  // a null handler is SIG_DFL
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  ::setpgid(0, 0);
  const uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  ::close_range(3, ~0U, 0);
  ::execve(path, argv, environ);
  ::_exit(127);
}

// The process groups of the commands under way, so that a stop can end them
// instead of waiting out their time limits. Once stopping, a new command is
// killed as soon as it has started.
class RunningGroups {
 public:
  // Once commands were stopped, `pid`'s group is killed instead.
  void Add(pid_t pid) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::kill(-pid, SIGKILL);
      return;
    }
    groups_.insert(pid);
  }
  void Remove(pid_t pid) {
    std::lock_guard lock(mu_);
    groups_.erase(pid);
  }
  std::size_t StopAll() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (const pid_t pid : groups_) ::kill(-pid, SIGKILL);
    return groups_.size();
  }

 private:
  std::mutex mu_;
  std::set<pid_t> groups_;  // guarded by mu_
  bool stopped_ = false;    // guarded by mu_
};

RunningGroups& Running() {
  static auto* running = new RunningGroups;  // never destroyed: commands may end during exit
  return *running;
}

// Waits until the child is gone, retrying when a signal interrupts.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

CommandRun RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      std::size_t output_limit) {
  CommandRun run;
  if (argv.empty()) {
    run.error = "exec: no command";
    return run;
  }
  const int64_t job_id = base::SystemRandom().Int(1000);
  run.program = LookPath(argv[0]);
  if (run.program.empty()) {
    run.error = fmt::format("exec: \"{}\": executable file not found in $PATH", argv[0]);
    return run;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.error = fmt::format("pipe: {}", base::ErrnoText(errno));
    return run;
  }
  base::UniqueFd read_end = AboveStandard(pipe_fds[0]);
  base::UniqueFd write_end = AboveStandard(pipe_fds[1]);
  base::UniqueFd null_fd = AboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!read_end.valid() || !write_end.valid() || !null_fd.valid()) {
    run.error = fmt::format("open descriptors: {}", base::ErrnoText(errno));
    return run;
  }

  // vfork, not fork: the child borrows the agent's memory until it execs,
  // instead of a copy of its page tables that the exec throws away and
  // copy-on-write faults in the agent afterwards. The parent goes on once
  // the child has exec'd (or ended), so its process group exists by then.
  const char* program = run.program.c_str();
  char* const* child_argv = args.data();
  const int child_out = write_end.get();
  const int child_null = null_fd.get();
  sigset_t all;
  sigset_t old_mask;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_mask);
  const pid_t pid = ::vfork();
  if (pid == 0) ExecChild(program, child_argv, child_out, child_null);
  const int spawn_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) {
    run.error = fmt::format("fork/exec {}: {}", run.program, base::ErrnoText(spawn_errno));
    return run;
  }
  write_end.Reset();
  null_fd.Reset();
  // The child made its group before its exec. Where vfork is a plain fork
  // (under a sanitizer) the parent may get here first, so it makes the group
  // too; once the child has exec'd this fails harmlessly. From here on a stop
  // may kill the group; the run then ends like one killed by a signal.
  ::setpgid(pid, pid);
  Running().Add(pid);
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  // glibc's pidfd_open wrapper is not declared for C++ here; the call is the same.
  base::UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = SteadyClock::now() + timeout;
  bool eof = false;
  bool exited = false;
  std::string failure;  // why the run was cut short other than by the clock
  int status = 0;
  char buf[16384];
  while (!(eof && exited)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd fds[2];
    nfds_t n = 0;
    if (!eof) fds[n++] = {read_end.get(), POLLIN, 0};
    if (!exited && pid_fd.valid()) fds[n++] = {pid_fd.get(), POLLIN, 0};
    // Without a pidfd the exit is noticed by polling waitpid.
    const auto wait = (!exited && !pid_fd.valid()) ? std::min(left, std::chrono::milliseconds(10)) : left;
    if (::poll(fds, n, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      failure = fmt::format("poll: {}", base::ErrnoText(errno));
      break;
    }
    while (!eof) {
      const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;  // nothing more for now
      if (got <= 0) {
        eof = true;
        break;
      }
      if (run.output.size() + static_cast<std::size_t>(got) > output_limit) {
        failure = fmt::format("output larger than {} bytes", output_limit);
        break;
      }
      run.output.append(buf, static_cast<std::size_t>(got));
    }
    if (!failure.empty()) break;
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
  }
  read_end.Reset();
  Running().Remove(pid);

  if (eof && exited) {
    run.error = WaitStatusError(status);
    return run;
  }
  std::string kill_error;
  if (::kill(-pid, SIGKILL) != 0) kill_error = base::ErrnoText(errno);
  if (!exited) Reap(pid);
  if (!failure.empty()) {
    log::ERRORF("[plugins][CmdRunWithTimeout] process:{} killed: {},jobid:{}", run.program, failure, job_id);
    run.error = std::move(failure);
    return run;
  }
  log::WARNF("[plugins][CmdRunWithTimeout] timeout, process:{} will be killed,jobid:{}", run.program, job_id);
  run.timed_out = true;
  if (!kill_error.empty()) {
    log::ERRORF("[plugins][CmdRunWithTimeout] kill process:{} failed, error:{},jobid:{}", run.program, kill_error,
                job_id);
    run.error = kill_error;
  }
  return run;
}

std::size_t StopCommands() { return Running().StopAll(); }

CommandRun RunShell(std::string_view command, std::chrono::milliseconds timeout, std::size_t output_limit) {
  return RunProgram({"sh", "-c", std::string(command)}, timeout, output_limit);
}

CommandRunner ShellRunner() {
  return [](std::string_view command, std::chrono::milliseconds timeout) { return RunShell(command, timeout); };
}

std::expected<std::string, std::string> GetCmdOutBytes(std::string_view command) {
  CommandRun run = RunShell(command, kCmdOutTimeout);
  if (run.timed_out) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:{} timeout, killed", command);
    return std::unexpected("[sys][getCmdOutBytes] exec cmd timeout, killed.");
  }
  if (!run.error.empty()) {
    log::ERRORF("[sys][getCmdOutBytes] exec cmd:{} failed, error:{}", command, run.error);
    return std::unexpected("[sys][getCmdOutBytes] exec cmd failed, error.");
  }
  return std::move(run.output);
}

}  // namespace agent::host
