// Running shell pipelines for the collectors.
//
// A command runs as "sh" "-c" <command> in a process group of its own (the
// group id is the shell's pid), with standard output captured, standard error
// and standard input on /dev/null, every signal at its default disposition
// and an empty signal mask, and no descriptor of the agent other than the
// three standard ones. When the time limit passes, SIGKILL goes to the whole
// group, so the children of the shell die with it; the shell is always
// reaped before the call returns, so no zombie is left behind and no thread
// outlives the call.
//
// Captured output is capped (kCommandOutputLimit unless the caller says
// otherwise): a command that writes more is killed like one that timed out,
// and the run fails, so a flood never grows the agent's memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::host {

inline constexpr std::size_t kCommandOutputLimit = 16 << 20;  // "ps aux" of a big host with long command lines
inline constexpr std::chrono::seconds kCmdOutTimeout{3};
inline constexpr std::chrono::seconds kCollectorCmdTimeout{5};

struct CommandRun {
  std::string output;      // complete only when !timed_out and error is empty
  std::string error;       // why the run failed; empty when it exited with 0
  bool timed_out = false;  // the time limit passed and the group was killed
  std::string program;     // resolved path of the program, for log lines
};

// Runs `argv` (argv[0] looked up on PATH) under the rules above. A program
// that cannot be started, ends with a non-zero status ("exit status 1") or is
// killed by a signal ("signal: killed") fails. On time-out logs at warning
// level "[plugins][CmdRunWithTimeout] timeout, process:<program> will be
// killed,jobid:<id>"; a kill that fails is logged at error level and its
// text returned in `error` next to timed_out.
[[nodiscard]] CommandRun RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                    std::size_t output_limit = kCommandOutputLimit);

// For the agent's stop: kills the process groups of the commands under way,
// and of every command started from now on as soon as it has started, so
// that no collection pass waits out a time limit. Returns how many groups
// were running.
std::size_t StopCommands();

// RunProgram of "sh" "-c" `command`.
[[nodiscard]] CommandRun RunShell(std::string_view command, std::chrono::milliseconds timeout,
                                  std::size_t output_limit = kCommandOutputLimit);

// Runs a shell command with a time limit: RunShell, or a stand-in in tests.
using CommandRunner = std::function<CommandRun(std::string_view command, std::chrono::milliseconds timeout)>;
CommandRunner ShellRunner();

// The standard output of `command` run through the shell with a 3-second
// limit. A time-out or a failure is logged with the command and returned as
// "[sys][getCmdOutBytes] exec cmd timeout, killed." or
// "[sys][getCmdOutBytes] exec cmd failed, error.".
[[nodiscard]] std::expected<std::string, std::string> GetCmdOutBytes(std::string_view command);

}  // namespace agent::host
