#include "support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/loopback.h"
#include "zk_writer.h"

// The ZooKeeper C client drops an event it has queued for its callback
// thread when the handle is closed before the event is delivered (a few
// hundred bytes). Tests close sessions in the middle of such events on
// purpose, so the leak checker is told to look past the client's own
// allocations.
extern "C" const char* __lsan_default_suppressions() { return "leak:libzookeeper_mt.so\n"; }

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s;
constexpr char kJavaOut[] = "java.out";

// The client port on loopback only; short ticks so that a 3-second session
// timeout is granted as asked; no admin web server (it would take port 8080).
void WriteConfig(const std::filesystem::path& dir, int port) {
  std::ofstream cfg(dir / "zoo.cfg");
  cfg << "tickTime=500\n"
      << "dataDir=" << (dir / "data").string() << "\n"
      << "clientPort=" << port << "\n"
      << "clientPortAddress=127.0.0.1\n"
      << "admin.enableServer=false\n"
      << "maxClientCnxns=0\n";
  if (!cfg) throw std::runtime_error("cannot write zoo.cfg in " + dir.string());
}

std::string ProcCmdline(pid_t pid) {
  std::string text = ReadFile(fmt::format("/proc/{}/cmdline", pid));
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

void IgnoreEvent(zhandle_t*, int, int, const char*, void*) {}
void DropClientLog(const char*) {}

// Still running: a zombie waiting for its reaper counts as gone.
bool Running(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  const std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

ZkServer::ZkServer(int port) : temp_(std::in_place), dir_(temp_->path()), port_(port) {
  if (port_ == 0) port_ = FreeLoopbackPort();
  Start();
}

ZkServer::ZkServer(int port, std::filesystem::path dir) : dir_(std::move(dir)), outlives_(true), port_(port) {
  std::filesystem::create_directories(dir_);
  if (port_ == 0) port_ = FreeLoopbackPort();
  Start();
}

ZkServer::~ZkServer() { Stop(); }

std::string ZkServer::connstr() const { return fmt::format("127.0.0.1:{}", port_); }

std::string ZkServer::Output() const { return ReadFile(dir_ / kJavaOut); }

pid_t ZkServer::Release() { return std::exchange(pid_, -1); }

void ZkServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void ZkServer::Launch() {
  WriteConfig(dir_, port_);
  const std::string out = (dir_ / kJavaOut).string();
  const std::string cfg = (dir_ / "zoo.cfg").string();
  std::vector<std::string> argv = {"java", "-Xmx128m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                                   "-Dorg.slf4j.simpleLogger.defaultLogLevel=warn",
                                   // The jar's manifest names the libraries it needs; slf4j-simple puts
                                   // the server's warnings into java.out.
                                   "-cp", "/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar",
                                   "org.apache.zookeeper.server.ZooKeeperServerMain", cfg};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (outlives_) {
      setsid();
    } else {
      // Never outlive a test binary that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(126);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int log = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || log < 0) _exit(126);
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

void ZkServer::Start() {
  if (pid_ > 0) return;
  Launch();
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(fmt::format("ZooKeeper on port {} exited at start:\n{}", port_, Output()));
    }
    if (sim::ZkWriter::Open(connstr(), 500ms)) return;
  }
  Stop();
  throw std::runtime_error(fmt::format("ZooKeeper on port {} accepted no session:\n{}", port_, Output()));
}

void StopReleasedZkServer(const std::filesystem::path& dir) {
  const std::string pid_text = ReadFile(dir / "pid");
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_text.c_str()));
  // The pid may have been reused since: only that directory's server is
  // ours to stop.
  if (pid > 0 && ProcCmdline(pid).find((dir / "zoo.cfg").string()) != std::string::npos) {
    kill(pid, SIGKILL);
    WaitGone(pid, 10s);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

std::string SharedZk() {
  if (const char* dir = std::getenv("AGENT_TEST_ZK_DIR"); dir != nullptr && *dir != '\0') {
    std::string connstr = ReadFile(std::filesystem::path(dir) / "connstr");
    if (!connstr.empty()) return connstr;
  }
  static ZkServer server;
  return server.connstr();
}

std::string TestPath() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = fmt::format("/test-{}-{}-{}", getpid(), info->test_suite_name(), info->name());
  std::replace(name.begin() + 1, name.end(), '/', '_');
  return name;
}

void ExpireSession(const std::string& connstr, zhandle_t* zh) {
  const clientid_t* id = zoo_client_id(zh);
  // While the second handle holds the session, `zh` may reconnect and take
  // it back; a handle that lost it closes without ending the session. So
  // try again until `zh` reports the end.
  for (int attempt = 0; attempt < 10; ++attempt) {
    zhandle_t* twin = zookeeper_init2(connstr.c_str(), IgnoreEvent, 3000, id, nullptr, 0, DropClientLog);
    if (twin == nullptr) throw std::runtime_error("cannot open a second handle on the session");
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (zoo_state(twin) != ZOO_CONNECTED_STATE && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    zookeeper_close(twin);  // ends the session on the server when it still held it
    deadline = std::chrono::steady_clock::now() + 2s;
    while (zoo_state(zh) != ZOO_EXPIRED_SESSION_STATE && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    if (zoo_state(zh) == ZOO_EXPIRED_SESSION_STATE) return;
  }
  throw std::runtime_error("the session did not end");
}

}  // namespace agent::testing
