/*
 * Registers the debug routes that let the pprof tool and a person look into the running process. A
 * CPU profile is recorded into a temporary file while the handler sleeps, then read back and sent;
 * one mutex shared by all requests keeps two recordings from overlapping. The thread and command
 * line routes read the proc directory afresh on each request, and the symbol route asks the
 * dynamic linker for function names. Kinds of profile that cannot be produced have routes too,
 * which answer 501 with the reason.
 */
#include "http/pprof.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cxxabi.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/parse.h"
#include "http/cpu_profiler.h"

namespace agent::http {
namespace {

constexpr int kDefaultProfileSeconds = 30;

// Held from before the profiler is loaded until the handler returns, so it also covers reading and
// removing the file.
std::mutex profile_mutex;  // one CPU profile at a time

// /proc/<pid>/task/<tid>/{comm,stat} are a line each.
constexpr std::size_t kMaxTaskFile = 4096;
// Far beyond a profile of the longest allowed run, and the longest command
// line the kernel accepts.
constexpr std::size_t kMaxProfileFile = std::size_t{256} << 20;
constexpr std::size_t kMaxCmdline = std::size_t{2} << 20;

// A file that cannot be read gives an empty string, which callers treat as a missing value.
std::string ReadTaskFile(const std::filesystem::path& path) {
  return base::ReadFileCapped(path, kMaxTaskFile).value_or(std::string());
}

struct ThreadInfo {
  int64_t id = 0;
  std::string name;
  // Stays '?' when the stat line is missing or too short to hold a state.
  char state = '?';
};

// The threads of the process from <proc_self>/task/*/{comm,stat}, by id.
std::vector<ThreadInfo> Threads(const std::string& proc_self) {
  std::vector<ThreadInfo> threads;
  const std::filesystem::path tasks = proc_self + "/task";
  // A directory that cannot be listed gives an empty result, not an error.
  for (const auto& name : base::ListDir(tasks).value_or(std::vector<std::string>())) {
    auto id = base::ParseNumber<int64_t>(name);
    if (!id) continue;
    ThreadInfo info;
    info.id = *id;
    // A thread may exit between the listing and these reads; it is then still listed, with an
    // empty name and state '?'.
    info.name = ReadTaskFile(tasks / name / "comm");
    if (!info.name.empty() && info.name.back() == '\n') info.name.pop_back();
    // The state follows the parenthesised name, which may itself hold ')'.
    const std::string stat = ReadTaskFile(tasks / name / "stat");
    const auto close = stat.rfind(')');
    // The state is two characters after the last ')': in "12 (a) b) S 1" that is 'S'. The bound
    // check covers a line cut off right after the name.
    if (close != std::string::npos && close + 2 < stat.size()) info.state = stat[close + 2];
    threads.push_back(std::move(info));
  }
  // Ordered by number, so thread 9 comes before thread 10, which sorting the directory names as
  // text would reverse.
  std::ranges::sort(threads, {}, &ThreadInfo::id);
  return threads;
}

std::string ThreadList(const std::vector<ThreadInfo>& threads) {
  std::string out;
  for (const auto& t : threads) out += fmt::format("thread {} [{}] {}\n", t.id, t.state, t.name);
  return out;
}

// The demangler returns a buffer from malloc, hence std::free as the deleter. It fails for names
// that are not mangled, such as plain C functions, and those are returned unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

void Profile(const Request& request, Response& response) {
  int seconds = kDefaultProfileSeconds;
  // Param returns "" both for an absent and for an empty parameter, so HasParam decides whether
  // the default applies. A value that is present but not a positive number is answered 400.
  if (request.HasParam("seconds")) {
    auto asked = base::ParseNumber<int>(request.Param("seconds"));
    if (!asked || *asked <= 0) {
      AnswerText(response, 400, "Bad Request: invalid value for \"seconds\"\n");
      return;
    }
    seconds = *asked;
  }
  // Tried without waiting: a second request gets its 500 at once and does not hold a worker until
  // the first recording ends.
  std::unique_lock lock(profile_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    AnswerText(response, 500, "Could not enable CPU profiling: a CPU profile is already being taken\n");
    return;
  }
  const auto profiler = LoadCpuProfiler();
  if (!profiler) {
    AnswerText(response, 500, fmt::format("Could not enable CPU profiling: {}\n", profiler.error()));
    return;
  }
  std::string path = (std::filesystem::temp_directory_path() / "agent-cpu-XXXXXX").string();
  // mkstemp replaces the X characters in place, so `path` holds the real name only after this
  // call.
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    AnswerText(response, 500, "Could not enable CPU profiling: no temporary file\n");
    return;
  }
  // The profiler is given the path, not the descriptor; mkstemp was needed only to create a file
  // with a unique name.
  close(fd);
  // A result of 0 means the profiler did not start. The file already exists by then and has to be
  // removed here.
  if ((*profiler)->start(path.c_str()) == 0) {
    unlink(path.c_str());
    AnswerText(response, 500, "Could not enable CPU profiling\n");
    return;
  }
  // The handler's thread sleeps for the whole recording, with the mutex held.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (*profiler)->stop();
  auto profile = base::ReadFileCapped(path, kMaxProfileFile);
  // Removed before the read result is checked, so the file goes away on failure as well; on
  // success its bytes are already in memory.
  unlink(path.c_str());
  if (!profile) {
    AnswerText(response, 500, fmt::format("Could not read the CPU profile: {}\n", profile.error()));
    return;
  }
  response.status = 200;
  response.SetHeader("Content-Disposition", "attachment; filename=\"profile\"");
  response.SetContent(std::move(*profile), "application/octet-stream");
}

// Addresses as the pprof tool sends them: "0x1234+0x5678", in the body of a
// POST or as the query of a GET.
void Symbol(const Request& request, Response& response) {
  // This first line is fixed and does not count the addresses resolved below it.
  std::string out = "num_symbols: 1\n";
  std::string asked = request.method == "POST" ? request.body : "";
  if (request.method == "GET") {
    const auto query = request.target.find('?');
    // Taken from the raw target because ParseTarget turns '+' into a blank in the decoded
    // parameters, and '+' is the separator here.
    if (query != std::string::npos) asked = request.target.substr(query + 1);
  }
  size_t start = 0;
  while (start < asked.size()) {
    auto end = asked.find('+', start);
    if (end == std::string::npos) end = asked.size();
    std::string word = asked.substr(start, end - start);
    // Advanced before any of the checks below, so a `continue` for a bad word still moves on to
    // the next one.
    start = end + 1;
    // from_chars accepts no "0x" prefix in base 16; it would stop after the "0".
    if (word.starts_with("0x") || word.starts_with("0X")) word.erase(0, 2);
    uint64_t pc = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), pc, 16);
    // The whole word must be consumed: "12zz" is skipped although "12" alone would parse. Skipped
    // words leave no line in the answer.
    if (ec != std::errc{} || ptr != word.data() + word.size()) continue;
    Dl_info info{};
    // dladdr can find the containing object and still have no symbol for the address; dli_sname is
    // null then.
    if (dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr) continue;
    out += fmt::format("{:#x} {}\n", pc, Demangle(info.dli_sname));
  }
  AnswerText(response, 200, out);
}

void Unavailable(Response& response, std::string_view why) { AnswerText(response, 501, why); }

}  // namespace

// The handlers run long after this call has returned, so those that need `proc_self` capture their
// own copy of it.
void RegisterProfiling(Router& router, std::string proc_self) {
  router.Get("/debug/pprof/", [](const Request&, Response& response) {
    AnswerText(response, 200,
               "/debug/pprof/\n\n"
               "profile       CPU profile over ?seconds=N (default 30), for the pprof tool with the agent binary\n"
               "threads       name and state of every thread\n"
               "threadcreate  number of threads and their list\n"
               "cmdline       the command line\n"
               "symbol        address to function lookup\n"
               "heap block mutex trace  not available (see each route)\n");
  });
  // Runs in the slow lane because the handler sleeps for the whole recording; the quick lane has a
  // single worker, which would be blocked for that time.
  router.Get("/debug/pprof/profile", Profile, Lane::kSlow);
  router.Get("/debug/pprof/symbol", Symbol);
  router.Post("/debug/pprof/symbol", Symbol);
  router.Get("/debug/pprof/threads", [proc_self](const Request&, Response& response) {
    AnswerText(response, 200, ThreadList(Threads(proc_self)));
  });
  router.Get("/debug/pprof/threadcreate", [proc_self](const Request&, Response& response) {
    const auto threads = Threads(proc_self);
    AnswerText(response, 200, fmt::format("threadcreate profile: total {}\n{}", threads.size(), ThreadList(threads)));
  });
  router.Get("/debug/pprof/cmdline", [proc_self](const Request&, Response& response) {
    std::string line = base::ReadFileCapped(proc_self + "/cmdline", kMaxCmdline).value_or(std::string());
    // The kernel ends each argument with a NUL. Only the last one is dropped, so the NULs between
    // arguments stay in the answer as separators.
    if (!line.empty() && line.back() == '\0') line.pop_back();
    AnswerText(response, 200, line);
  });
  router.Get("/debug/pprof/heap", [](const Request&, Response& response) {
    Unavailable(response,
                "heap profile not available: the agent runs on the system allocator, which keeps no sampled "
                "heap profile\n");
  });
  router.Get("/debug/pprof/block", [](const Request&, Response& response) {
    Unavailable(response, "block profile not available: threads keep no record of where they blocked\n");
  });
  router.Get("/debug/pprof/mutex", [](const Request&, Response& response) {
    Unavailable(response, "mutex profile not available: locks keep no record of contention\n");
  });
  router.Get("/debug/pprof/trace", [](const Request&, Response& response) {
    Unavailable(response,
                "execution trace not available: threads keep no record of scheduling events; use "
                "/debug/pprof/profile for CPU samples\n");
  });
}

}  // namespace agent::http
