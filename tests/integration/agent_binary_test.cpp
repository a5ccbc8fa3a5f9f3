// Runs the built agent binary: version, bad configurations, a start followed
// by a termination signal, the start-time record and the upload mode.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "backend_sim.h"
#include "support/agent_config.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// The search resumes one character after the start of each match, not after its end, so
// overlapping matches count too: "aa" occurs twice in "aaa". The text counted below, "agent start
// time: ", cannot overlap itself, so there each hit is one record.
int CountOccurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The configuration path does not exist, so exit status 0 shows that -v is answered before the
// file is looked for. Standard output is compared whole, so an extra line there fails the test as
// well.
TEST(AgentBinary, VersionPrintsOnlyTheVersionWithoutReadingTheConfiguration) {
  auto result = RunProcess({AgentBinary(), "-c", "/nonexistent/cfg.json", "-v"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "2.4.7\n");
}

// Both calls print the usage text to standard error; what tells them apart is the exit status, 2
// for an unknown option and 0 for a requested help.
TEST(AgentBinary, BadCommandLinePrintsUsage) {
  auto bad = RunProcess({AgentBinary(), "-x"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("configuration file, json format"), std::string::npos);
  auto help = RunProcess({AgentBinary(), "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.err.find("show version"), std::string::npos);
}

TEST(AgentBinary, UnusableConfigurationStopsWithStatusOne) {
  TempDir dir;
  auto config = BaseAgentConfig(dir);
  // The port is a string here, while the upload tests set it as a number. The file is still
  // well-formed JSON, so this case covers a wrong type, and broken.json covers a wrong syntax.
  config["http"]["listen_port"] = "8080";
  const std::string string_port = WriteAgentConfig(dir, config);
  const std::string malformed = dir.Write("broken.json", "{\"ip\": ");
  const std::string fifo = dir / "fifo";
  // Opening a FIFO for reading blocks until some process opens it for writing, and none does here.
  // The agent therefore has to check the file type before a blocking open, or this case would hang
  // instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The two parse messages end at "fail: ", so the parser's own wording, which follows, is not
  // pinned. The other messages are given up to their reason.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {dir / "missing.json", "[ERROR][config][LoadConfig] config file: " + (dir / "missing.json") +
                                 " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {malformed, "[ERROR][config][LoadConfig] parse config file: " + malformed + " fail: "},
      {string_port, "[ERROR][config][LoadConfig] parse config file: " + string_port + " fail: "},
      {fifo, "[ERROR][config][LoadConfig] read config file: " + fifo + " fail: not a regular file"},
      {"/dev/zero", "[ERROR][config][LoadConfig] read config file: /dev/zero fail: not a regular file"},
  };
  // The cases share one directory, so a log directory created by one run would also fail the check
  // of the runs after it.
  for (const auto& c : cases) {
    auto result = RunProcess({AgentBinary(), "-c", c.path});
    EXPECT_EQ(result.exit_code, 1) << c.path;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "log")) << "no log files before a usable configuration";
  }
}

// User and system CPU time of process `pid` so far, in clock ticks.
long CpuTicks(pid_t pid) {
  // Field 2 is the command name in parentheses, which may itself hold spaces or a ')'. Cutting
  // after the last ')' keeps the field count right: "12 (a b) S 1 ..." is read from "S" on.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // from field 3 on
  std::string field;
  long ticks = 0;
  // The counter is the field's number in the file, not an index: the first word read is field 3,
  // and the thirteenth, field 15, is the last one needed.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  }
  return ticks;
}

TEST(AgentBinary, HugeDurationsInTheConfigurationNeitherAbortNorSpin) {
  TempDir dir;
  sim::BackendSim backend;
  // Even doubling this value overflows int64_t, so turning it into a finer unit or adding it to
  // the current time can wrap. A wait that wrapped to a negative length would end at once, and its
  // loop would spin; the CPU measurement below looks for that.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  auto config = BaseAgentConfig(dir);
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["transfer"]["timeout"] = kHuge;
  config["transfer"]["interval"] = kHuge;
  config["heartbeat"]["alive_interval"] = kHuge;
  config["heartbeat"]["klog_interval"] = kHuge;
  config["heartbeat"]["monitor_items_interval"] = kHuge;
  config["interval"]["cpu"] = 1;  // values, so that transfer calls are made
  config["interval"]["mem"] = kHuge;
  config["interval"]["load"] = kHuge;
  config["interval"]["net"] = kHuge;
  config["interval"]["agent"] = kHuge;
  config["package"] = {{"size", 5}, {"frequency", kHuge}, {"queuelen", 1000}};
  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", 20s)) << agent.Err();

  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // The first reading is taken after the start message, so the CPU time spent on starting up is
  // not counted.
  const long before = CpuTicks(agent.pid());
  std::this_thread::sleep_for(4s);
  const long used = CpuTicks(agent.pid()) - before;
  // With 100 ticks per second the limit is 200 ticks. One thread spinning through the 4 s would
  // use about 400, so the limit leaves room for ordinary work and still catches a single busy
  // loop.
  EXPECT_LT(used, 2 * ticks_per_second) << "CPU ticks in 4 s: " << used;
  // The consumer starts after a random pause of up to 9 s.
  EXPECT_TRUE(backend.WaitForCalls("/tellurix3.Transfer/Update", 1, 20s)) << "calls under the longest deadline succeed";

  agent.Signal(SIGTERM);
  // The stop must also cut short the waits configured above, since none of them would run out
  // within these 20 s.
  const auto result = agent.Wait(20s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(AgentBinary, LogDirectoryThatCannotBeCreatedGivesStatus255) {
  TempDir dir;
  // A regular file in the middle of the path makes creating the directory fail for every user.
  // Removed permissions would not do, as root passes them.
  dir.Write("occupied", "a file where the log directory should be");
  auto config = BaseAgentConfig(dir);
  config["log"]["logdir"] = dir / "occupied/log";
  auto result = RunProcess({AgentBinary(), "-c", WriteAgentConfig(dir, config)});
  EXPECT_EQ(result.exit_code, 255);
  EXPECT_TRUE(result.out.starts_with("Init Logger fail: ")) << result.out;
}

TEST(AgentBinary, StartsAndStopsOnTerminationSignals) {
  TempDir dir;
  const std::string config = WriteAgentConfig(dir, BaseAgentConfig(dir));
  struct Case {
    int sig;
    std::string name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGQUIT, "quit"}};
  // The three runs use the same directory one after the other, so their start records gather in
  // one fatal.log, which is counted after the loop.
  for (const auto& c : cases) {
    Process agent({AgentBinary(), "-c", config});
    ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", 20s)) << agent.Err();
    // Without a download address to probe, the HTTP client library (and
    // the TLS libraries it brings) is never loaded; without a profile
    // request, neither is the CPU profiler.
    const std::string maps = ReadFile("/proc/" + std::to_string(agent.pid()) + "/maps");
    // The maps file names each shared library by its path, so a name that is absent means the
    // library is not loaded. It has to be read before the signal, while the process is still
    // there.
    for (const char* library : {"libcurl", "libprofiler"}) {
      EXPECT_EQ(maps.find(library), std::string::npos) << c.name << ": " << library;
    }
    agent.Signal(c.sig);
    auto result = agent.Wait(20s);
    // Status 0 shows that the agent caught the signal and shut down by itself; the default action
    // would have ended it by the signal, as in the stalled start-up test.
    EXPECT_EQ(result.exit_code, 0) << c.name << result.err;
    EXPECT_NE(result.err.find("[INFO][config][LoadConfig] read config file: " + config + " success"),
              std::string::npos);
    EXPECT_NE(result.err.find("[main] stop begin.Signal: " + c.name), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("[main] stopping agent ok"), std::string::npos) << result.err;
    // The console lines carry date, time and the source location.
    EXPECT_TRUE(std::regex_search(
        result.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d main\.cpp:\d+: \[main\] stopping agent ok)")))
        << result.err;
  }
  // Every start appends exactly one record.
  const std::string fatal = ReadFile(dir.path() / "log/fatal.log");
  EXPECT_EQ(CountOccurrences(fatal, "agent start time: "), 3) << fatal;
  // The fraction of the second is optional, but the number after "m=+" must have exactly nine
  // decimals, followed by the line's end.
  EXPECT_TRUE(std::regex_search(
      fatal, std::regex(R"(^agent start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}\n)")))
      << fatal;
  const std::string logs = AllLogFiles(dir);
  EXPECT_NE(logs.find("[INFO][main] start agent success"), std::string::npos) << logs;
}

// A stop does not wait out the time limit of a command under way: its whole
// process group is killed, so nothing the agent started outlives it.
TEST(AgentBinary, AStopKillsTheCommandsUnderWay) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto started = dir.path() / "ss.pid";
  {
    // The inner block closes the script before the agent runs it: until then its text may still be
    // buffered, and a file open for writing cannot be executed.
    std::ofstream ss(bin / "ss");
    // The shell writes its own process id and then becomes "sleep" through exec, which keeps the
    // id. The id in the file is thus that of the sleeping command itself.
    ss << "#!/bin/sh\necho $$ > " << started.string() << "\nexec sleep 60\n";
  }
  std::filesystem::permissions(bin / "ss", std::filesystem::perms::owner_all);
  auto config = BaseAgentConfig(dir);
  config["transfer"]["enabled"] = true;
  config["transfer"]["interval"] = 1;  // the socket-state group, which runs "ss"
  // The script's directory comes first in PATH, so "ss" resolves to it, while "sleep" is still
  // found in the system directories. env replaces itself with the agent, so the signal sent below
  // reaches the agent and not a wrapper.
  Process agent(
      {"/usr/bin/env", "PATH=" + bin.string() + ":/usr/bin:/bin", AgentBinary(), "-c", WriteAgentConfig(dir, config)});
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", 20s)) << agent.Err();
  // The redirection creates the file before echo writes to it, so existence alone is not enough;
  // an empty text would make std::stoi throw below.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(started) && !ReadFile(started).empty(); }, 20s));
  const std::string sleeper = "/proc/" + std::to_string(std::stoi(ReadFile(started)));
  agent.Signal(SIGTERM);
  ASSERT_EQ(agent.Wait(20s).exit_code, 0);

  const std::string logs = AllLogFiles(dir);
  EXPECT_NE(logs.find("[ERROR][sys][SocketStatSummary] exec cmd:ss -tan"), std::string::npos) << logs;
  EXPECT_NE(logs.find("failed, error:signal: killed"), std::string::npos) << "killed at the stop, not timed out";
  // Once the agent is gone, a killed child may stay as a zombie until its new parent collects it.
  // State Z after the command name therefore counts as ended, just like a missing /proc entry.
  EXPECT_TRUE(WaitUntil(
      [&] { return !std::filesystem::exists(sleeper) || ReadFile(sleeper + "/stat").find(") Z") != std::string::npos; },
      5s))
      << "the command's child outlived the agent";
}

// A stop while start-up waits on a ZooKeeper that never answers ends the
// agent by the signal's default action, without waiting for start-up.
TEST(AgentBinary, TerminationDuringAStalledStartUpEndsTheAgentAtOnce) {
  TempDir dir;
  LoopbackListener silent_zk;
  auto config = BaseAgentConfig(dir);
  config["zk"] = "127.0.0.1:" + std::to_string(silent_zk.port());
  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});
  ASSERT_TRUE(agent.WaitForOutput("[INFO][config][LoadConfig] read config file:", 20s)) << agent.Err();
  // The message awaited above only proves that the configuration was read. The pause lets start-up
  // reach its wait on ZooKeeper, and the next check confirms that it has not got past it.
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(agent.Out().find("[main] start agent success"), std::string::npos) << "start-up did not stall";
  agent.Signal(SIGTERM);
  const auto result = agent.Wait(10s);
  EXPECT_EQ(result.term_signal, SIGTERM) << result.out << result.err;
}

TEST(AgentBinary, FatalLogThatIsADirectoryOnlyLogs) {
  TempDir dir;
  // A directory already stands where the record file belongs, so opening that path for writing
  // fails, even for root. The agent must report this and still start and stop normally.
  std::filesystem::create_directories(dir.path() / "log/fatal.log");
  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, BaseAgentConfig(dir))});
  ASSERT_TRUE(agent.WaitForOutput("[main] open fatal path err: ", 20s)) << agent.Out();
  agent.Signal(SIGTERM);
  auto result = agent.Wait(20s);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_NE(result.out.find("[main] start agent success"), std::string::npos);
  EXPECT_NE(result.out.find("is a directory"), std::string::npos) << result.out;
}

// A stand-in for the running agent's local API on a loopback port.
class LocalApi {
 public:
  // Binding happens before the thread starts, so the port is known when the constructor returns.
  // The handler runs on the server's side and fills the two public strings; the tests read them
  // only after the uploading process has ended.
  explicit LocalApi(int status) {
    server_.Post("/api/update", [this, status](const httplib::Request& req, httplib::Response& res) {
      received_ = req.body;
      content_type_ = req.get_header_value("Content-Type");
      res.status = status;
      res.set_content(status == 200 ? "{\"Message\":\"ok\"}" : "{\"Message\":\"bad\",\"RetCode\":110101}",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  // Stopping the server makes the listening call return. Without it the join in the destructor of
  // thread_ would wait for ever, because the lambda takes no stop token.
  ~LocalApi() { server_.stop(); }
  int port() const { return port_; }
  std::string received_;
  std::string content_type_;

 private:
  httplib::Server server_;
  int port_ = 0;
  // Declared last and so destroyed first: the thread is joined while server_, which it uses, still
  // exists.
  std::jthread thread_;
};

TEST(AgentBinary, UploadModePostsToTheLocalApi) {
  TempDir dir;
  auto config = BaseAgentConfig(dir);
  const std::string body32 = R"({"MetricValues":[],"Token":"xx"})";
  // The length is the point of this body: 32 bytes are accepted, and the first case drops one
  // character to get 31, which is refused.
  ASSERT_EQ(body32.size(), 32u);

  {  // Too short: refused without contacting anything.
    LocalApi api(200);
    config["http"]["listen_port"] = api.port();
    auto result = RunProcess({AgentBinary(), "-c", WriteAgentConfig(dir, config), "-u", "-d", body32.substr(1)});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "invalid input " + body32.substr(1) + "\n");
    // The server was up and on the configured port, so an empty body here means that the refusal
    // came before any post.
    EXPECT_TRUE(api.received_.empty());
  }
  {  // Accepted.
    LocalApi api(200);
    config["http"]["listen_port"] = api.port();
    auto result = RunProcess({AgentBinary(), "-c", WriteAgentConfig(dir, config), "-u", "-d", body32});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "success\n");
    EXPECT_EQ(api.received_, body32);
    EXPECT_EQ(api.content_type_, "application/json");
  }
  {  // Refused by the agent: its answer is shown.
    LocalApi api(400);
    config["http"]["listen_port"] = api.port();
    auto result = RunProcess({AgentBinary(), "-c", WriteAgentConfig(dir, config), "-u", "-d", body32});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "error: {\"Message\":\"bad\",\"RetCode\":110101}\n");
  }
  int closed_port = 0;
  {
    // This server lives just long enough to be given a free port. Its destructor closes the port
    // again, which leaves a number on which nothing is expected to listen.
    LocalApi api(200);
    closed_port = api.port();
  }
  {  // Nobody listening.
    config["http"]["listen_port"] = closed_port;
    auto result = RunProcess({AgentBinary(), "-c", WriteAgentConfig(dir, config), "-u", "-d", body32});
    EXPECT_EQ(result.exit_code, 1);
    // Only the prefix is checked, because the rest describes the failed connection; the refusal
    // above can be compared whole, as the test wrote that answer itself.
    EXPECT_TRUE(result.out.starts_with("error: ")) << result.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "log")) << "the upload mode writes no log files";
  }
}

// The upload mode has no time limit of its own: an interrupt must end it
// while it waits on a peer that accepted the connection and never answers.
TEST(AgentBinary, InterruptEndsAnUploadWaitingOnASilentPeer) {
  TempDir dir;
  LoopbackListener silent_api;
  auto config = BaseAgentConfig(dir);
  config["http"]["listen_port"] = silent_api.port();
  Process upload(
      {AgentBinary(), "-c", WriteAgentConfig(dir, config), "-u", "-d", R"({"MetricValues":[],"Token":"xx"})"});
  // The pause gives the process time to connect and begin waiting. Had it ended by itself in the
  // meantime, the result would hold no terminating signal and the check below would fail.
  std::this_thread::sleep_for(1s);
  upload.Signal(SIGINT);
  const auto result = upload.Wait(10s);
  EXPECT_EQ(result.term_signal, SIGINT) << result.out << result.err;
}

}  // namespace
}  // namespace agent::testing
