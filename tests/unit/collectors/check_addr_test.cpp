/*
 * Checks a reachability probe against a real HTTP server on the loopback address. An answer counts
 * even with an error status, while a closed port, a time-out, a redirect to a closed port or a
 * malformed URL does not. The fixture starts the server on a free port before each test and stops
 * it afterwards; a second port, taken from a temporary listener, serves as the address where
 * nothing answers.
 */
#include "collectors/check_addr.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/loopback.h"
#include "support/no_proxy.h"

namespace agent::collectors {
namespace {

class CheckAddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy set in the environment could answer in place of the addresses under test.
    testing::UnsetProxies();
    // Only counts: Unhandled passes the request on to its normal handler.
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/missing"); });
    server_.Get("/moved-away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(closed_port_) + "/");
    });
    // Known before the server thread starts, which reads it.
    closed_port_ = testing::LoopbackListener().port();
    // Bound here and not on the thread, so the port is known before a test builds a URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Makes listen_after_bind return; without it the join of thread_ would never end.
  void TearDown() override { server_.stop(); }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  // Atomic because the server's threads add to it while the test thread reads it.
  std::atomic<int> requests_{0};
  int port_ = 0;
  int closed_port_ = 0;
  // Declared last, so it is joined before the server and the ports it uses are destroyed.
  std::jthread thread_;
};

TEST_F(CheckAddrTest, AnyAnswerCountsAndFailuresDoNot) {
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {Url("/missing"), true},  // 404
      {Url("/error"), true},    // 500, with a body that is not read
      {Url("/moved"), true},    // redirect to an answering page
      {Url("/moved-away"), false},
      {"http://127.0.0.1:" + std::to_string(closed_port_) + "/", false},
      {"", false},
      {"http://", false},
      {"http://[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckAddr(c.url), c.want) << c.url;
}

TEST_F(CheckAddrTest, ServerThatDoesNotAnswerInTimeFails) {
  // Holds a port open without replying, so the 300 ms limit has to end the probe.
  testing::LoopbackListener silent;
  EXPECT_FALSE(CheckAddr("http://127.0.0.1:" + std::to_string(silent.port()) + "/", std::chrono::milliseconds(300)));
}

TEST_F(CheckAddrTest, ProxyComesFromTheEnvironment) {
  // The target port is closed; only the proxy can answer.
  ::setenv("http_proxy", Url("").c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  EXPECT_TRUE(CheckAddr("http://127.0.0.1:" + std::to_string(closed_port_) + "/through-proxy"));
  ::unsetenv("http_proxy");
  // SetUp sends no request of its own, so the one counted is the probe arriving at the proxy.
  EXPECT_EQ(requests_.load(), 1);
}

}  // namespace
}  // namespace agent::collectors
