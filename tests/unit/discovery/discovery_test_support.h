// Shared pieces of the discovery tests: a fixture with a session pool and a
// writer on the shared ZooKeeper server, a subtree of the test's own, and
// polling helpers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/zk_session.h"
#include "support/log_capture.h"
#include "support/zk_server.h"
#include "zk_writer.h"

namespace agent::discovery::test {

using namespace std::chrono_literals;

// Matches a NameNode of this address.
MATCHER_P2(Server, ip, port, "") { return arg.ip == ip && arg.port == static_cast<uint32_t>(port); }

// Polls `done` until it holds; false after 10 s.
inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The watch's event, or nullopt when none came within 10 s.
inline std::optional<ZkEvent> WaitForEvent(ZkWatch& watch) {
  std::stop_source give_up;
  std::jthread timer([&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, 10s, [] { return false; });
    if (!stop.stop_requested()) give_up.request_stop();
  });
  return watch.Wait(give_up.get_token());
}

// A loopback port held bound but not listening: connections to it are
// refused, and nothing else can take it while the object lives.
class RefusedPort {
 public:
  RefusedPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A session pool of the test's own, a writer, and a subtree /test-... on the
// shared server that is removed afterwards.
class ZkTest : public ::testing::Test {
 protected:
  ZkTest() : zk_(agent::testing::SharedZk()), root_(agent::testing::TestPath()) {
    auto writer = sim::ZkWriter::Open(zk_);
    if (!writer) throw std::runtime_error(writer.error());
    writer_ = std::move(*writer);
  }
  ~ZkTest() override { (void)writer_->DeleteTree(root_); }

  // Creates `path` (under the test's subtree) holding `data`.
  void Put(const std::string& path, const std::string& data) {
    auto made = writer_->Create(path, data);
    ASSERT_TRUE(made) << made.error();
  }
  void Remove(const std::string& path) {
    auto gone = writer_->DeleteTree(path);
    ASSERT_TRUE(gone) << gone.error();
  }

  agent::testing::LogCapture log_;
  const std::string zk_;
  const std::string root_;
  std::unique_ptr<sim::ZkWriter> writer_;
  ZkConnPool pool_;
};

}  // namespace agent::discovery::test
