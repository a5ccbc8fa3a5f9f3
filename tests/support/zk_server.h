// A real ZooKeeper server for tests: the Debian package's server run with
// java, bound to 127.0.0.1 only, its data and its output (java.out) in a
// directory of its own.
//
// Starting one costs a JVM start (a second or more), so tests share one
// server where they can (SharedZk) and start their own only to stop and
// restart it. Tests sharing a server keep to paths of their own (TestPath).
#pragma once

#include <sys/types.h>
#include <zookeeper/zookeeper.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace agent::testing {

class ZkServer {
 public:
  // Starts a server on 127.0.0.1:`port` (0: a free port chosen now) with its
  // data in a temporary directory, and waits until it accepts sessions. The
  // server dies with the thread that started it, so start it from the test's
  // main thread. Throws when it does not come up.
  explicit ZkServer(int port = 0);
  // The same, in `dir`, for a server that outlives this process (see Release).
  ZkServer(int port, std::filesystem::path dir);
  ~ZkServer();  // stops the server unless released
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // Kills the server; its data stays.
  void Stop();
  // Starts it again on the same port with the same data and waits as the
  // constructor does.
  void Start();

  int port() const { return port_; }
  std::string connstr() const;  // "127.0.0.1:<port>"
  std::string Output() const;   // what java wrote
  // Leaves the server running when this object goes; returns its pid.
  pid_t Release();

 private:
  void Launch();

  std::optional<TempDir> temp_;
  std::filesystem::path dir_;
  bool outlives_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Kills a released server started in `dir` and removes the directory. Only
// a process that is that directory's server is signalled.
void StopReleasedZkServer(const std::filesystem::path& dir);

// The connection string of a server every test may use: the one the test
// run started (its directory named by AGENT_TEST_ZK_DIR), else one this
// process starts on first use and stops at exit.
std::string SharedZk();

// A ZooKeeper path of this test alone: "/test-<pid>-<suite>-<test>".
std::string TestPath();

// Ends the session of `zh` from the server's side, as an expiry does: joins
// the session with a second handle and closes that one. `zh` then reports
// ZOO_EXPIRED_SESSION_STATE (waited for, up to a few seconds).
void ExpireSession(const std::string& connstr, zhandle_t* zh);

}  // namespace agent::testing
