// zk-test-server: the ZooKeeper server shared by the tests of one run.
//
//   zk-test-server start DIR   starts a server in DIR on a free loopback
//                              port, writes DIR/connstr and DIR/pid, and
//                              returns once it accepts sessions
//   zk-test-server stop DIR    stops it and removes DIR
//
// CTest runs these around the unit tests, which find the server through
// AGENT_TEST_ZK_DIR=DIR (support/zk_server.h).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/zk_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: zk-test-server start|stop DIR\n", stderr);
    return 2;
  }
  const std::string command = argv[1];
  const std::filesystem::path dir = argv[2];
  try {
    if (command == "stop") {
      agent::testing::StopReleasedZkServer(dir);
      return 0;
    }
    if (command != "start") {
      std::fputs("usage: zk-test-server start|stop DIR\n", stderr);
      return 2;
    }
    // A server left behind by an interrupted run goes first.
    agent::testing::StopReleasedZkServer(dir);
    agent::testing::ZkServer server(0, dir);
    std::ofstream(dir / "pid") << server.Release();
    // Written last: tests take the server once its address is there.
    std::ofstream(dir / "connstr") << server.connstr();
    std::printf("ZooKeeper for the tests at %s\n", server.connstr().c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zk-test-server: %s\n", e.what());
    return 1;
  }
}
