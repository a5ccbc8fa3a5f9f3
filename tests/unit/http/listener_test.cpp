// What a listener takes from a peer, and what happens beyond it.
#include "http/listener.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "support/served_router.h"
#include "support/wait_until.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using agent::testing::RawConnection;
using agent::testing::RawPost;
using agent::testing::ServedRouter;

// Drives a served router over raw connections, so that a test controls the exact bytes a peer
// sends and when it sends them. The routes built here echo what they were given or report the body
// error, which lets a test tell a refusal by the listener from an answer by a route. A test
// declares its router before the server that refers to it, so the router lives longer. The last
// test parses a target with no server at all.
Router EchoRouter() {
  Router router;
  router.Get("/q", [](const Request& req, Response& res) { AnswerText(res, 200, "q " + req.Param("a")); });
  router.Post("/echo", [](const Request& req, Response& res) {
    if (!req.body_error.empty()) return AnswerText(res, 400, "unread: " + req.body_error);
    AnswerText(res, 200, req.body);
  });
  return router;
}

// Extra headers go in as they are, so each must end in its own CRLF; the CRLF after them is the
// blank line that ends the head.
std::string Get(std::string_view target, std::string_view headers = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", target, headers);
}

TEST(Listener, RefusesOversizedRequestsAndCloses) {
  const Router router = EchoRouter();
  ServedRouter served(router);

  std::string many_fields;
  // The <= adds one X- field more than kMaxHeaderFields, so the request is over the limit even
  // without Host.
  for (size_t i = 0; i <= kMaxHeaderFields; ++i) many_fields += fmt::format("X-{}: 1\r\n", i);
  const std::string big_field = "X-Big: " + std::string(kMaxHeadBytes, 'a') + "\r\n";
  // In the chunked row the first chunk is hex 10, 16 bytes, and the second declares hex 400000,
  // 4194304 bytes, 4194320 in all. Only xyz of the second is sent, so the 413 has to come from its
  // size line and not from counting received bytes.
  struct Case {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"request line", Get("/q?a=" + std::string(kMaxHeadBytes, 'a')), 414},
      {"one huge header", Get("/q", big_field), 431},
      {"too many headers", Get("/q", many_fields), 431},
      // Declared and refused before any of it is sent.
      {"declared body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4194305\r\n\r\n", 413},
      // Refused at the chunk that would pass the limit.
      {"chunked body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n400000\r\nxyz",
       413},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection peer(served.port());
    peer.Send(c.request);
    auto answer = peer.ReadAnswer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->head;
    EXPECT_TRUE(answer->head.contains("Connection: close")) << c.name;
    EXPECT_TRUE(peer.ClosedWithin(10s)) << c.name;
  }

  // Just within every limit is served.
  std::string fields;
  // Adds kMaxHeaderFields - 1 fields and Host makes up the last, so the head has exactly the
  // number allowed.
  for (size_t i = 0; i + 1 < kMaxHeaderFields; ++i) fields += fmt::format("X-{}: 1\r\n", i);
  RawConnection peer(served.port());
  peer.Send(Get("/q?a=" + std::string(kMaxHeadBytes / 2, 'a'), fields));
  auto answer = peer.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const std::string body(kMaxBodyBytes, 'b');
  // Sent on the same connection: a served request, unlike a refused one, must leave it open.
  peer.Send(RawPost("/echo", body));
  answer = peer.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body.size(), body.size());
}

// A body that cannot be read whole still reaches its route, which answers
// for it; the connection ends with that answer.
TEST(Listener, ABodyThatCannotBeReadWholeIsTheRoutesToAnswer) {
  const Router router = EchoRouter();
  ServedRouter served(router);
  struct Case {
    std::string name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"the peer stops part-way", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "unread: unexpected EOF"},
      {"broken chunks", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       "unread: "},
  };
  for (const auto& c : cases) {
    RawConnection peer(served.port());
    peer.Send(c.sent);
    // In the first row 3 of 10 declared bytes arrive, and the end of sending is what tells the
    // listener that the other 7 will not.
    peer.StopSending();
    auto answer = peer.ReadAnswer();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 400) << c.name;
    EXPECT_TRUE(answer->body.starts_with(c.answer)) << c.name << ": " << answer->body;
    EXPECT_TRUE(answer->head.contains("Connection: close")) << c.name;
  }
}

// A method no route has is answered like any other unrouted call.
TEST(Listener, MethodsNoRouteHasAreAnsweredNotFound) {
  const Router router = EchoRouter();
  ServedRouter served(router);
  for (const char* method : {"TRACE", "CONNECT", "DELETE", "FROBNICATE"}) {
    RawConnection peer(served.port());
    const std::string target = std::string(method) == "CONNECT" ? "127.0.0.1:1" : "/q";
    peer.Send(fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n\r\n", method, target));
    auto answer = peer.ReadAnswer();
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(answer->status, 404) << method << ": " << answer->head;
    EXPECT_EQ(answer->body, "404 page not found") << method;
  }
}

TEST(Listener, AsksForTheBodyOnlyWhenItWillReadIt) {
  const Router router = EchoRouter();
  ServedRouter served(router);
  {
    RawConnection peer(served.port());
    peer.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto go_on = peer.ReadAnswer();
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
    peer.Send("hello");
    auto answer = peer.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "hello");
  }
  {
    RawConnection peer(served.port());
    // The declared length is above the limit, so the first answer is the final 413, with no 100
    // before it to invite the body.
    peer.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 99999999\r\n\r\n");
    auto answer = peer.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
  }
}

TEST(Listener, BodiesHeldAtOnceShareOneBudget) {
  const Router router = EchoRouter();
  ServedRouter served(router);
  // Each head reserves its declared body; "100 Continue" tells it was read.
  const std::string head = fmt::format(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n", kMaxBodyBytes);
  std::vector<std::unique_ptr<RawConnection>> holders;
  // The division rounds down to the number of full bodies that fit. With a budget of ten bodies,
  // ten heads would get 100 and the eleventh 503; a remainder is always smaller than one body.
  for (size_t i = 0; i < kBodyBudget / kMaxBodyBytes; ++i) {
    holders.push_back(std::make_unique<RawConnection>(served.port()));
    holders.back()->Send(head);
    auto go_on = holders.back()->ReadAnswer();
    ASSERT_TRUE(go_on);
    ASSERT_EQ(go_on->status, 100);
  }
  RawConnection one_more(served.port());
  one_more.Send(head);
  auto refused = one_more.ReadAnswer();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);

  // A holder that leaves gives its share back.
  holders.pop_back();
  // The listener notices the departure in its own time, so the test retries with a fresh
  // connection until a full-size body is granted.
  EXPECT_TRUE(agent::testing::WaitUntil(
      [&] {
        RawConnection peer(served.port());
        peer.Send(head);
        auto answer = peer.ReadAnswer();
        return answer && answer->status == 100;
      },
      10s));
}

TEST(Listener, SlowAndIdlePeersAreDisconnected) {
  const Router router = EchoRouter();
  ServedRouter served(router, "127.0.0.1", ListenerOptions{.idle = 300ms, .request = 600ms});

  RawConnection idle(served.port());
  EXPECT_TRUE(idle.ClosedWithin(10s));

  // One byte now and then keeps every read short, but not the request.
  RawConnection drip(served.port());
  const std::string request = Get("/q");
  bool closed = false;
  // The request has 28 bytes, so at about 100 ms a byte it would take 2.8 s. Each gap stays under
  // the 300 ms idle limit, while the whole runs past the 600 ms request limit.
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    // A failed send counts as closed too. ClosedWithin doubles as the pause before the next byte.
    closed = !drip.Send(request.substr(i, 1)) || drip.ClosedWithin(100ms);
  }
  EXPECT_TRUE(closed || drip.ClosedWithin(10s));

  // Kept alive between requests, then closed when idle.
  RawConnection kept(served.port());
  for (int i = 0; i < 2; ++i) {
    kept.Send(Get("/q?a=" + std::to_string(i)));
    auto answer = kept.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "q " + std::to_string(i));
  }
  EXPECT_TRUE(kept.ClosedWithin(10s));
}

TEST(Listener, ThreadsDoNotGrowWithConnections) {
  const Router router = EchoRouter();
  ServedRouter served(router);
  std::vector<std::unique_ptr<RawConnection>> peers;
  peers.push_back(std::make_unique<RawConnection>(served.port()));
  peers.back()->Send(Get("/q"));
  ASSERT_TRUE(peers.back()->ReadAnswer());
  // Counted after one answered request, so threads started for the first connection are already in
  // the baseline.
  const int threads = agent::testing::ThreadCount();

  // The vector keeps all 300 connections open until the final count; a thread for each would raise
  // it by 300.
  for (int i = 0; i < 300; ++i) {
    peers.push_back(std::make_unique<RawConnection>(served.port()));
    peers.back()->Send("GET /q HTTP/1.1\r\nHo");  // and never the rest
  }
  RawConnection other(served.port());
  other.Send(Get("/q?a=ok"));
  auto answer = other.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "q ok");
  EXPECT_EQ(agent::testing::ThreadCount(), threads);
}

TEST(Listener, QuickRoutesAnswerWhileEverySlowWorkerWaits) {
  // Guards release; waiting is atomic instead, because the test polls it without the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  Router router = EchoRouter();
  router.Get(
      "/slow",
      [&](const Request&, Response& res) {
        ++waiting;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        AnswerText(res, 200, "slow");
      },
      Lane::kSlow);
  {
    // Declared after the mutex, condition and flag that the slow handler captures by reference, so
    // the server is gone before they are.
    ServedRouter served(router);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < kSlowWorkers + 2; ++i) {
      slow.push_back(std::make_unique<RawConnection>(served.port()));
      slow.back()->Send(Get("/slow"));
    }
    // Nothing releases the handlers yet, so the count stops at kSlowWorkers while two requests
    // stay queued. Only from then on does a quick answer show that quick routes need no slow
    // worker.
    ASSERT_TRUE(agent::testing::WaitUntil([&] { return waiting == kSlowWorkers; }, 10s));
    RawConnection quick(served.port());
    quick.Send(Get("/q?a=1"));
    auto answer = quick.ReadAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "q 1");

    {
      // Set under the lock, so a handler that has just tested the flag cannot miss the wake-up
      // that follows.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    for (auto& peer : slow) {
      auto done = peer->ReadAnswer();
      ASSERT_TRUE(done);
      EXPECT_EQ(done->body, "slow");
    }
  }
}

TEST(Listener, HeadIsAnsweredAsGetWithoutTheBody) {
  const Router router = EchoRouter();
  ServedRouter served(router);
  RawConnection peer(served.port());
  peer.Send("HEAD /q?a=xyz HTTP/1.1\r\nHost: x\r\n\r\n");
  // The GET body would be "q xyz", 5 bytes. A reader that expected a body would wait for 5 bytes
  // that never come.
  auto answer = peer.ReadAnswer(10s, /*with_body=*/false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // The length announced is the GET body's, and none follows: the next
  // answer on the connection starts right after the head.
  EXPECT_TRUE(answer->head.contains("Content-Length: 5")) << answer->head;
  peer.Send(Get("/q?a=next"));
  answer = peer.ReadAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "q next");
}

TEST(Request, TargetsAreDecodedLikeUrls) {
  // In the path %2F becomes a slash. In the query a plus becomes a space, the first of two x
  // values wins, and flag without an equals sign is present but empty.
  const Request request = ParseTarget("GET", "/debug%2Fzk?addr=10.0.0.9%3A2181&x=a+b&flag&x=second");
  EXPECT_EQ(request.path, "/debug/zk");
  EXPECT_EQ(request.Param("addr"), "10.0.0.9:2181");
  EXPECT_EQ(request.Param("x"), "a b");
  EXPECT_TRUE(request.HasParam("flag"));
  EXPECT_EQ(request.Param("flag"), "");
  EXPECT_FALSE(request.HasParam("none"));
  // An escape without two hex digits stays as written: zz are no digits and %4 is cut short.
  EXPECT_EQ(DecodePercent("%zz%4", false), "%zz%4");
}

}  // namespace
}  // namespace agent::http
