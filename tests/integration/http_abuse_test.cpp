// The built agent's local API against abusive clients, each attack at a
// small scale: enough to show that its bound holds, not a load test
// (bench/api-abuse measures the agent under the full attacks).
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend_sim.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/running_agent.h"
#include "support/wait_until.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// Starts a real agent against a simulated backend for each test and talks to its local port over
// raw sockets, so requests can be oversized, cut short or left hanging. The tests check the
// refusal a client gets and what the abuse costs the agent in bytes taken, log lines, backend
// calls or threads. A plain version request serves as the health probe, sent on a new connection
// after or during the abuse.
constexpr char kVersion[] = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";

// Elements differ only in the n tag, padded to four digits so that up to 10000 of them have one
// length: Values(2) holds n=0000 and n=0001, Values(0) is [].
std::string Values(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += fmt::format(
        R"({{"Metric":"app.form.push","Endpoint":"host-1","Tags":"a=b,c=d,n={:04}","Value":1.5,)"
        R"("Timestamp":1700000000,"MetricType":"gauge","Frequency":60}})",
        i);
  }
  return out + "]";
}

class HttpAbuse : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.WaitListening()) << agent_.process_->Err(); }

  // Must stay above agent_: members are built in order and destroyed in reverse, so the agent
  // starts with a finished backend and goes away before it.
  sim::BackendSim backend_;
  RunningAgent agent_{backend_};
};

TEST_F(HttpAbuse, FloodedHeadsAndBodiesAreRefusedUnread) {
  {  // Headers without end: answered 431 and cut off long before 8 MiB.
    RawConnection flood(agent_.port_);
    flood.Send("GET /api/version HTTP/1.1\r\n");
    const std::string line = "X-Flood: " + std::string(1000, 'a') + "\r\n";
    // Each line is 1011 bytes, so about 8300 of them make 8 MiB. The loop ends early once Send
    // fails, and a total below 8 MiB is the proof that the agent cut the connection.
    size_t sent = 0;
    while (sent < (8u << 20) && flood.Send(line)) sent += line.size();
    EXPECT_LT(sent, 8u << 20) << "the agent took 8 MiB of headers";
    auto answer = flood.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 431);
  }
  {  // A 100 MiB body is refused from its declared length alone.
    RawConnection flood(agent_.port_);
    flood.Send("POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n[");
    auto answer = flood.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_TRUE(answer->body.contains("4194304")) << answer->body;
    EXPECT_TRUE(flood.ClosedWithin(10s));
  }
  // The agent is unharmed.
  RawConnection after(agent_.port_);
  after.Send(kVersion);
  auto answer = after.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpAbuse, APushSentAsAFormIsReadAsJson) {
  const std::string body = Values(200);  // about 29 KB, as curl -d sends it
  ASSERT_GT(body.size(), 25000u);
  RawConnection peer(agent_.port_);
  peer.Send(RawPost("/api/update", body));
  auto answer = peer.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "success");
  EXPECT_EQ(backend_.CountCalls("/tellurix3.Transfer/Update"), 1u);
}

TEST_F(HttpAbuse, HostileJsonIsRefusedAndItsLogLinesStayShortAndSingle) {
  std::string many_keys = "{";
  // Comes to 1477781 bytes, below the 4194304 quoted in the 413 of the flood test, so the refusal
  // expected here is a 400 for the content and not one for the size.
  for (int i = 0; i < 100000; ++i) many_keys += fmt::format(R"({}"k{}":{})", i == 0 ? "" : ",", i, i);
  many_keys += "}";
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The line feed is followed by text shaped like a log entry: if the body were logged raw, that
  // second half would start a line of its own.
  std::string forged = "[1]\n[2020-01-01 00:00:00.1] [ERROR][main] forged line\r\n";
  for (const std::string* body : {&many_keys, &deep, &forged}) {
    RawConnection peer(agent_.port_);
    peer.Send(RawPost("/api/update", *body, "application/json"));
    auto answer = peer.ReadAnswer(60s);
    ASSERT_TRUE(answer) << body->substr(0, 40);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "value type is not float64 or string");
  }

  std::string log;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The forged body is sent last, so its text ends the wait, and the copy of the log taken
        // then serves the checks below.
        log = LogText(agent_);
        return log.contains("forged line");
      },
      10s));
  std::istringstream lines(log);
  int refused = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("[2020-01-01")) << "a client wrote a line of its own";
    if (!line.contains("value type is not int64 or string")) continue;
    ++refused;
    EXPECT_LT(line.size(), 8192u) << line.substr(0, 200);
    if (line.contains("\"k0\"")) {
      EXPECT_TRUE(line.contains(fmt::format("(cut, {} bytes in all)", many_keys.size()))) << line.substr(0, 200);
    }
  }
  EXPECT_EQ(refused, 3);
}

TEST_F(HttpAbuse, IdleAndDrippingPeersCostNoThreads) {
  const int threads = ThreadCount(std::to_string(agent_.process_->pid()));
  // Owning the connections here keeps all 400 open until the test ends, so the second thread count
  // is taken while they still exist.
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (int i = 0; i < 400; ++i) {
    peers.push_back(std::make_unique<RawConnection>(agent_.port_));
    ASSERT_TRUE(peers.back()->valid());
    // Half say nothing; half have begun a request they never finish.
    if (i % 2 == 1) peers.back()->Send("POST /api/update HTTP/1.1\r\nContent-Length: 10\r\n\r\n[");
  }
  RawConnection other(agent_.port_);
  other.Send(kVersion);
  auto answer = other.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // Other tasks of the agent may start a thread meanwhile; a thread per
  // peer would be hundreds.
  EXPECT_LT(ThreadCount(std::to_string(agent_.process_->pid())), threads + 10);
}

TEST_F(HttpAbuse, ClientsConnectingAtOnceAreAllAnswered) {
  // The backlog the agent asked for (Send-Q of a listening socket).
  auto ss = RunProcess({"/bin/sh", "-c", fmt::format("ss -ltnH 'sport = :{}'", agent_.port_)});
  ASSERT_EQ(ss.exit_code, 0) << ss.err;
  std::istringstream fields(ss.out);
  std::string state, recv_q;
  // Third field of the ss output, left at 0 if nothing listens. The kernel caps it at
  // net.core.somaxconn, so a host set below 1024 fails here whatever the agent asks for.
  int backlog = 0;
  fields >> state >> recv_q >> backlog;
  EXPECT_GE(backlog, 1024) << ss.out;

  constexpr int kClients = 200;
  std::atomic<int> ready{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      // Spinning until all 200 threads have checked in makes them connect at nearly the same
      // moment. A client that fails just returns, which leaves answered short.
      ++ready;
      while (ready < kClients) std::this_thread::yield();
      RawConnection peer(agent_.port_);
      if (!peer.Send(kVersion)) return;
      auto got = peer.ReadAnswer(30s);
      if (got && got->status == 200) ++answered;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, kClients);
}

}  // namespace
}  // namespace agent::testing
