/*
 * Checks how the agent finds its own IP address, from single text checks up to the whole start-up
 * and delayed runs. A run first looks for a private ListenAddress in the SSH configuration;
 * without one it dials the configured ZooKeeper servers in order and takes the local end of the
 * first connection that succeeds. The network cases use real loopback sockets, while the long
 * waits of a run pass on a virtual timer. Results are read from the published configuration, the
 * captured stderr and the captured log, because the runs differ in where they report.
 */
#include "discovery/local_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/scoped_config.h"
#include "support/temp_dir.h"
#include "support/virtual_timer.h"

namespace agent::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kFixtures = AGENT_FIXTURES_DIR "/sshd/";

// A TCP socket on a loopback address with a port chosen by the kernel. A
// listening one completes connections without accepting them; one that is
// only bound refuses them, and holding it keeps the port from being reused.
class LoopbackPort {
 public:
  // The zeroed address leaves the port at 0, which makes bind pick a free one; getsockname then
  // tells which. Failures throw, because gtest's ASSERT macros cannot be used in a constructor.
  LoopbackPort(int family, bool listening, int backlog = 16) : fd_(::socket(family, SOCK_STREAM, 0)) {
    if (!fd_.valid()) throw std::runtime_error("socket failed");
    sockaddr_storage addr{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      size = sizeof *v6;
    }
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0) throw std::runtime_error("bind failed");
    if (listening && ::listen(fd_.get(), backlog) != 0) throw std::runtime_error("listen failed");
    // size still holds the length of the bound family's structure, so the call has room for the
    // whole address.
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("getsockname failed");
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    // IPv6 needs the brackets, since its own colons would hide where the port begins: compare
    // [::1]:2181 with ::1:2181.
    address_ = family == AF_INET ? "127.0.0.1:" + std::to_string(port_) : "[::1]:" + std::to_string(port_);
  }
  const std::string& address() const { return address_; }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  std::string address_;
};

// The messages of the console lines, without the time and source prefix.
std::vector<std::string> ConsoleMessages(const std::string& captured) {
  // The text starts after the first ": " that follows ".cpp:", so "x.cpp:12: dial: failed" gives
  // "dial: failed" and later colons stay. A line without such a prefix is kept whole. A final line
  // end adds no empty message, and empty input gives an empty list.
  std::vector<std::string> messages;
  std::size_t from = 0;
  while (from < captured.size()) {
    auto end = captured.find('\n', from);
    if (end == std::string::npos) end = captured.size();
    const std::string line = captured.substr(from, end - from);
    from = end + 1;
    auto source = line.find(".cpp:");
    auto text = source == std::string::npos ? std::string::npos : line.find(": ", source);
    messages.push_back(text == std::string::npos ? line : line.substr(text + 2));
  }
  return messages;
}

TEST(NeedsAddressDiscovery, OnlyWhenNoDottedQuadStandsAnywhereInIp) {
  struct Case {
    const char* ip;
    bool needed;
  } cases[] = {
      {"10.1.2.3", false}, {"host-10.1.2.3", false}, {"1234.1.2.3", false}, {"", true},
      {"localhost", true}, {"10.1.2", true},         {"::1", true},         {"10.1.2.a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsAddressDiscovery(c.ip), c.needed) << c.ip;
}

TEST(PrivateAddress, OnlyPrivateIPv4RangesAreUsable) {
  struct Case {
    const char* text;
    bool usable;
  } cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"192.168.1.20", true},
      {"192.169.1.20", false},
      {"127.0.0.1", false},
      {"169.254.10.1", false},
      {"224.0.0.1", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"::", false},
      {"", false},
      {"::ffff:10.1.2.3", true},
      {"::ffff:172.32.0.1", false},
      {"::10.1.2.3", false},  // IPv4-compatible, not IPv4-mapped
      {"fe80::1", false},
      {"fd00::1", false},
      {"::1", false},
      {"fe80::1%eth0", false},
      {"010.1.2.3", false},
      {"10.1.2.3:22", false},
      {"10.1.2.256", false},
      {"garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUsableAddress(c.text), c.usable) << c.text;
}

TEST(PrivateAddress, IsPriviteIPTakesFourOrSixteenBytes) {
  const std::vector<std::uint8_t> v4 = {10, 1, 2, 3};
  const std::vector<std::uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1};
  // Begins with 10 like a private address, so only a check of the length can refuse it.
  const std::vector<std::uint8_t> odd = {10, 1, 2, 3, 4};
  EXPECT_TRUE(IsPrivateIp(v4));
  EXPECT_TRUE(IsPrivateIp(mapped));
  EXPECT_FALSE(IsPrivateIp(odd));
  EXPECT_FALSE(IsPrivateIp({}));
  // The mapped form keeps all 16 bytes when parsed: ten zeros, ff ff, then the four IPv4 bytes.
  EXPECT_THAT(ParseIP("::ffff:10.1.2.3").value(), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3));
}

TEST(SshAddress, FirstListenAddressLineWithOnePrivateAddressWins) {
  const std::string long_comment = [] {
    // Line pieces that would pass if a long line were cut at a buffer size.
    std::string line = "#";
    // resize pads with 'x' so that each piece begins exactly at offset 4096 or 65536. A reader
    // that split the line there would see "ListenAddress" at the start of a line instead of inside
    // the comment.
    for (std::size_t boundary : {4096u, 65536u}) {
      line.resize(boundary, 'x');
      line += "ListenAddress 10.9.9.9 ";
    }
    return line;
  }();
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> found;
  } cases[] = {
      {"plain", "ListenAddress 10.2.3.4\n", "10.2.3.4"},
      {"blanks around", "   ListenAddress 192.168.1.20   \n", "192.168.1.20"},
      {"no final line end", "Port 22\nListenAddress 172.16.0.9", "172.16.0.9"},
      {"crlf", "ListenAddress 10.2.3.4\r\n", "10.2.3.4"},
      {"any address", "ListenAddress 0.0.0.0\n", std::nullopt},
      {"public", "ListenAddress 172.32.0.1\n", std::nullopt},
      {"with port", "ListenAddress 10.2.3.4:22\n", std::nullopt},
      {"two blanks", "ListenAddress  10.2.3.4\n", std::nullopt},
      {"tab indented", "\tListenAddress 10.2.3.4\n", std::nullopt},
      {"tab separated", "ListenAddress\t10.2.3.4\n", std::nullopt},
      {"commented", "#ListenAddress 10.2.3.4\n", std::nullopt},
      {"trailing comment", "ListenAddress 10.2.3.4 # mgmt\n", std::nullopt},
      {"first acceptable wins", "ListenAddress 0.0.0.0\nListenAddress 10.1.1.1\nListenAddress 10.2.2.2\n", "10.1.1.1"},
      {"long line kept whole", long_comment + "\nListenAddress 10.2.3.4\n", "10.2.3.4"},
      {"empty file", "", std::nullopt},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    // Each case writes the same file name again, so the name of the case is added to tell failures
    // apart.
    EXPECT_EQ(SshListenAddress(dir.Write("sshd_config", c.content)), c.found) << c.name;
  }
  EXPECT_EQ(SshListenAddress(kFixtures + "sshd_config"), "192.168.1.20");
}

TEST(SshAddress, UnreadableFileIsLoggedAndGivesNothing) {
  testing::LogCapture log;
  testing::TempDir dir;
  const std::string missing = dir / "sshd_config";
  EXPECT_EQ(SshListenAddress(missing), std::nullopt);
  EXPECT_THAT(log.Lines(), HasSubstr("[ERROR][config][getSSHAddr] read " + missing + " failed:open " + missing +
                                     ": no such file or directory\n"));
}

TEST(Dial, ReportsTheLocalAddressOfTheConnection) {
  // The kernel picks the source address for the connection; for a loopback target that is the
  // loopback address of the same family.
  LoopbackPort v4(AF_INET, /*listening=*/true);
  EXPECT_EQ(DialLocalAddr(v4.address(), 2s), "127.0.0.1");
  // The host part alone, also for IPv6 (a cut at the first ":" would leave "[").
  LoopbackPort v6(AF_INET6, /*listening=*/true);
  EXPECT_EQ(DialLocalAddr(v6.address(), 2s), "::1");
}

TEST(Dial, ErrorsNameTheAddressAndTheCause) {
  // Must stay alive until the loop has dialled its address: holding the port bound is what
  // guarantees "connection refused" rather than an answer from another program.
  LoopbackPort closed(AF_INET, /*listening=*/false);
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"::1:2181", "dial tcp: address ::1:2181: too many colons in address"},
      {"[::1]", "dial tcp: address [::1]: missing port in address"},
      {"[::1:2181", "dial tcp: address [::1:2181: missing ']' in address"},
      {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {closed.address(), "dial tcp " + closed.address() + ": connect: connection refused"},
  };
  // The expected texts differ in what they name: a malformed address is quoted whole, but an
  // out-of-range port is quoted alone, as in "address 99999: invalid port". The connect error also
  // names the failed step.
  for (const auto& c : cases) {
    auto local = DialLocalAddr(c.address, 2s);
    ASSERT_FALSE(local.has_value()) << c.address;
    EXPECT_EQ(local.error(), c.error);
  }
}

TEST(Dial, GivesUpAtTheTimeLimit) {
  // With a backlog of 0 the kernel completes one connection and then drops
  // further SYNs while nobody accepts, so the next connect never finishes.
  LoopbackPort full(AF_INET, /*listening=*/true, /*backlog=*/0);
  ASSERT_TRUE(DialLocalAddr(full.address(), 2s).has_value());
  // The short limit keeps the test quick, as this call is expected to use all of it.
  auto local = DialLocalAddr(full.address(), 200ms);
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error(), "dial tcp " + full.address() + ": i/o timeout");
}

class InitLocalIpTest : public ::testing::Test {
 protected:
  // Options for a host whose SSH configuration names no usable address.
  LocalIpOptions Options() { return {.sshd_config = kFixtures + "public_only", .dial_timeout = 2s, .timer = &timer_}; }

  testing::TempDir dir_;
  // Options() passes a pointer to this timer, so a task started with it has to end before the
  // fixture does. The tests that start one join it first.
  testing::VirtualTimer timer_;
  testing::LogCapture log_;
};

TEST_F(InitLocalIpTest, SshAddressNeedsNoConnection) {
  // Dialling this port would fail and leave error lines on stderr. The empty stderr and the
  // unmoved timer below therefore show that the SSH address was enough and no attempt was made.
  LoopbackPort closed(AF_INET, /*listening=*/false);
  testing::ScopedConfig config([&](config::GlobalConfig& c) { c.Zk = closed.address(); });
  ::testing::internal::CaptureStderr();
  auto options = Options();
  options.sshd_config = dir_.Write("sshd_config", "ListenAddress 192.168.1.20\n");
  EXPECT_EQ(InitLocalIp(true, options), "192.168.1.20");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(config::Current()->Ip, "192.168.1.20");
  EXPECT_EQ(timer_.Elapsed(), 0s);
  // Even with the verbose argument set to true, an address from the SSH configuration is reported
  // in the log and not on the console.
  EXPECT_THAT(log_.Lines(), HasSubstr("] [INFO][INFO][config][InitLocalIp] Get ssh Addr:192.168.1.20\n"));
}

TEST_F(InitLocalIpTest, VerboseRunPrintsTheZooKeeperAddressOnTheConsole) {
  LoopbackPort zk(AF_INET, /*listening=*/true);
  testing::ScopedConfig config([&](config::GlobalConfig& c) { c.Zk = zk.address(); });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(InitLocalIp(true, Options()), "127.0.0.1");
  EXPECT_THAT(ConsoleMessages(::testing::internal::GetCapturedStderr()),
              ElementsAre("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1"));
  EXPECT_EQ(config::Current()->Ip, "127.0.0.1");
  // The success line goes to one place only: the console for this run, the log for the delayed
  // one.
  EXPECT_THAT(log_.Lines(), Not(HasSubstr("get local ip success")));
}

TEST_F(InitLocalIpTest, RefusingServerGetsTenAttemptsThenTheNextServerIsTried) {
  LoopbackPort refusing(AF_INET, /*listening=*/false);
  LoopbackPort zk(AF_INET, /*listening=*/true);
  // "zk" is a comma-separated list tried from left to right, so the refusing server has to use up
  // its attempts before the working one is dialled.
  testing::ScopedConfig config([&](config::GlobalConfig& c) { c.Zk = refusing.address() + "," + zk.address(); });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(InitLocalIp(true, Options()), "127.0.0.1");
  std::vector<std::string> expected;
  // The dial count in the messages starts at 0, so the ten attempts are numbered 0 to 9.
  for (int attempt = 0; attempt < 10; ++attempt) {
    expected.push_back("[ERROR][config][InitLocalIp] get local addr failed dial tcp " + refusing.address() +
                       ": connect: connection refused dial count: " + std::to_string(attempt));
  }
  expected.push_back("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + refusing.address());
  expected.push_back("[INFO][config][InitLocalIp] get local ip success: 127.0.0.1");
  EXPECT_EQ(ConsoleMessages(::testing::internal::GetCapturedStderr()), expected);
  // All of the 60 s belongs to the refusing server; the second server answers at once and adds no
  // wait.
  EXPECT_EQ(timer_.Elapsed(), 60s);
  EXPECT_EQ(config::Current()->Ip, "127.0.0.1");
}

TEST_F(InitLocalIpTest, DelayedRunIsQuietAndStoresTheAddress) {
  LoopbackPort zk(AF_INET, /*listening=*/true);
  testing::ScopedConfig config([&](config::GlobalConfig& c) {
    c.Zk = zk.address();
    c.Ip = "127.0.0.9";
  });
  ::testing::internal::CaptureStderr();
  // Joining lets the run finish before stderr, the timer and the configuration are read.
  StartLocalIpRediscovery(Options()).join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The delay before the run; the first dial then succeeds, so no retry time is added.
  EXPECT_EQ(timer_.Elapsed(), 600s);
  EXPECT_EQ(config::Current()->Ip, "127.0.0.1");
  EXPECT_THAT(log_.Lines(), HasSubstr("] [INFO][INFO][config][InitLocalIp] get local ip success: 127.0.0.1\n"));
}

TEST_F(InitLocalIpTest, DelayedRunThatFindsNothingKeepsTheAddressAndTheProcess) {
  LoopbackPort refusing(AF_INET, /*listening=*/false);
  testing::ScopedConfig config([&](config::GlobalConfig& c) {
    c.Zk = refusing.address();
    c.Ip = "127.0.0.9";
  });
  ::testing::internal::CaptureStderr();
  StartLocalIpRediscovery(Options()).join();
  const auto console = ConsoleMessages(::testing::internal::GetCapturedStderr());
  // Ten failed attempts and the "after 60s" line. The size is asserted first because back() on an
  // empty vector is undefined.
  ASSERT_EQ(console.size(), 11u);
  EXPECT_EQ(console.back(), "[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + refusing.address());
  // The 600 s delay plus the 60 s spent on the one refusing server.
  EXPECT_EQ(timer_.Elapsed(), 660s);
  EXPECT_EQ(config::Current()->Ip, "127.0.0.9");
  // The closing message of a delayed run names the address it keeps and is looked for in the log,
  // not among the 11 console lines. The start-up run ends the process at this point instead.
  EXPECT_THAT(log_.Lines(), HasSubstr("] [ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList, "
                                      "keeping ip: 127.0.0.9\n"));
}

TEST(LocalIpRediscovery, StopEndsTheWaitingTask) {
  // Declared outside the block below, so the configuration stays in place until the task has been
  // destroyed.
  testing::ScopedConfig config([](config::GlobalConfig& c) { c.Ip = "127.0.0.9"; });
  {
    // The real clock: the destructor's stop request must cut the wait short.
    auto task = StartLocalIpRediscovery();
  }
  // The starting address is still there, so stopping the task during its wait did not store a new
  // one.
  EXPECT_EQ(config::Current()->Ip, "127.0.0.9");
}

TEST(InitLocalIpDeathTest, StartUpRunThatFindsNothingExitsWithStatusOne) {
  // In this style the child process runs the test binary afresh and goes through this test up to
  // EXPECT_EXIT, so the timer and configuration set up below exist there too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing here may create files: the child exits without running
  // destructors, so a temporary directory or log file would stay behind.
  testing::VirtualTimer timer;
  testing::ScopedConfig config([](config::GlobalConfig& c) { c.Zk = ""; });
  // An empty "zk" is one empty server: ten failures, the "after 60s" line
  // with nothing after "zk=", then the final line.
  const LocalIpOptions options{.sshd_config = kFixtures + "public_only", .timer = &timer};
  // "dial count: 9" is the tenth and last attempt, counted from 0. The closing $ requires the
  // final error line to be the last output before the exit, and here, unlike in the delayed run,
  // that line mentions no kept address.
  EXPECT_EXIT(InitLocalIpOrExit(options), ::testing::ExitedWithCode(1),
              "get local addr failed dial tcp: missing address dial count: 9\n"
              ".*get local addr failed after 60s,zk= \n"
              ".*\\[ERROR\\]\\[config\\]\\[InitLocalIp\\] get local addr failed from all zk in ZkList\n$");
}

}  // namespace
}  // namespace agent::discovery
