#include "http/router.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "http/listener.h"
#include "support/loopback.h"
#include "support/served_router.h"

namespace agent::http {
namespace {

using agent::testing::ServedRouter;

// Serves a small set of routes over HTTP and checks how paths and methods are matched, how a
// throwing handler is answered, and that stalled peers do not hold up others. The sample routes
// include one with a trailing slash and one without, so redirects are tested in both directions.
// The last two tests need no running server: one binds the same address twice, the other checks
// the list of addresses to bind.
Router SampleRouter() {
  Router router;
  router.Get("/api", [](const Request&, Response& res) {
    // An ordered object with b before a shows that key order is kept, and the whole number 1.0 is
    // expected back as 1.
    AnswerJson(res, 200, nlohmann::ordered_json{{"b", 1.0}, {"a", 2.5}});
  });
  router.Post("/api/update",
              [](const Request& req, Response& res) { AnswerText(res, 200, "got " + req.body); });
  router.Get("/debug/pprof/", [](const Request&, Response& res) { AnswerText(res, 200, "index"); });
  router.Get("/boom", [](const Request&, Response&) { throw std::runtime_error("broken handler"); });
  return router;
}

TEST(Router, AnswersRoutesNotFoundAndTrailingSlashRedirects) {
  const Router router = SampleRouter();
  ServedRouter served(router);
  auto client = served.Client();

  // A path that differs from a route only in its last slash is redirected, with its query kept.
  // GET gets 301, while POST gets 307, which tells the client to repeat the method and body.
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    const char* location;  // "" when none
  } cases[] = {
      {"GET", "/api", 200, R"({"b":1,"a":2.5})", ""},
      {"POST", "/api/update", 200, "got x", ""},
      {"GET", "/nothing", 404, "404 page not found", ""},
      {"GET", "/", 404, "404 page not found", ""},
      {"POST", "/api", 404, "404 page not found", ""},        // known path, other method
      {"GET", "/api/update", 404, "404 page not found", ""},  // the redirect is per method
      {"PUT", "/api/update", 404, "404 page not found", ""},
      {"GET", "/api/", 301, "", "/api"},
      {"GET", "/api/?a=1&b=2", 301, "", "/api?a=1&b=2"},
      {"GET", "/debug/pprof", 301, "", "/debug/pprof/"},
      {"POST", "/api/update/", 307, "", "/api/update"},
      {"GET", "/API", 404, "404 page not found", ""},  // paths match exactly
  };
  for (const auto& c : cases) {
    // Any method other than GET and POST is sent as PUT, so a new row with another method needs a
    // branch of its own.
    httplib::Result res = std::string(c.method) == "GET"    ? client.Get(c.path)
                          : std::string(c.method) == "POST" ? client.Post(c.path, "x", "text/plain")
                                                            : client.Put(c.path, "x", "text/plain");
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    // The empty body in a redirect row is only a filler and is not compared.
    if (c.status != 301 && c.status != 307) {
      EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    }
    // A missing header reads as an empty string, so the other rows check that no Location is sent.
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.method << " " << c.path;
  }

  auto json = client.Get("/api");
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto missing = client.Get("/nothing");
  EXPECT_EQ(missing->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, AThrowingHandlerIsAnswered500AndServingGoesOn) {
  const Router router = SampleRouter();
  ServedRouter served(router);
  auto client = served.Client();
  // The second round shows that the route can throw again after the first failure was answered.
  for (int i = 0; i < 2; ++i) {
    auto res = client.Get("/boom");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    auto after = client.Get("/api");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
}

TEST(Listener, StalledAndLargeRequestsDoNotStopOtherRoutes) {
  const Router router = SampleRouter();
  ServedRouter served(router);

  // More unfinished requests than a fixed pool of connection threads would
  // hold: each sends part of its headers and then nothing.
  std::vector<base::UniqueFd> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(testing::ConnectLoopback(served.port()));
    EXPECT_TRUE(stalled.back().valid());
    // The head is complete and the body stalls after 7 of 1000000 bytes. The 40 peers together
    // declare 40 million bytes, and the large post below must still be accepted beside them.
    const std::string part = "POST /api/update HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\npartial";
    ASSERT_EQ(write(stalled.back().get(), part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  auto client = served.Client();
  auto res = client.Get("/api");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // A large body, within the limit, is read whole and answered.
  const std::string big(kMaxBodyBytes, 'x');
  auto posted = client.Post("/api/update", big, "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  // The 4 is the length of "got ", which the route puts before the body.
  EXPECT_EQ(posted->body.size(), big.size() + 4);
}

TEST(Listener, ABusyAddressFailsWithTheBindError) {
  const Router router;
  Listener first(router);
  // Port 0 lets the system pick a free port, which port() then gives for the second attempt.
  ASSERT_TRUE(first.Bind("127.0.0.1:0"));
  Listener second(router);
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  auto bound = second.Bind(address);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "listen tcp " + address + ": bind: address already in use");
}

TEST(Listener, ApiAddressesBindTheLoopbackAddressOnce) {
  struct Case {
    const char* ip;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.5", {"10.0.0.5:8800", "127.0.0.1:8800"}},
      {"127.0.0.2", {"127.0.0.2:8800", "127.0.0.1:8800"}},
      {"127.0.0.1", {"127.0.0.1:8800"}},
      {"localhost", {"localhost:8800"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiAddresses(c.ip, 8800), c.want) << c.ip;
}

}  // namespace
}  // namespace agent::http
