#include "http/pprof.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/served_router.h"

namespace agent::http {
namespace {

// Checks the profiling routes over HTTP. The fixture points them at a process directory among the
// test fixtures, so thread names and the command line are fixed and those answers can be compared
// byte for byte. The CPU profile and the symbol lookup deal with the running test process, so
// there only the layout and the match with a known address are checked.
class ProfilingTest : public ::testing::Test {
 public:
  ProfilingTest() { RegisterProfiling(router_, std::string(AGENT_FIXTURES_DIR) + "/proc/self"); }
  Router router_;
};

TEST_F(ProfilingTest, ThreadsAndCommandLineComeFromTheProcessDirectory) {
  testing::ServedRouter served(router_);
  auto client = served.Client();
  struct Case {
    const char* path;
    int status;
    // A std::string with a counted length, because the command line keeps a NUL between arguments:
    // 9 + 1 + 2 + 1 + 12 = 25 bytes.
    std::string body;
  } cases[] = {
      {"/debug/pprof/threads", 200, "thread 7 [S] agent\nthread 101 [R] odd) name\n"},
      {"/debug/pprof/threadcreate", 200,
       "threadcreate profile: total 2\nthread 7 [S] agent\nthread 101 [R] odd) name\n"},
      {"/debug/pprof/cmdline", 200, std::string("bin/agent\0-c\0etc/cfg.json", 25)},
      {"/debug/pprof/profile?seconds=x", 400, "Bad Request: invalid value for \"seconds\"\n"},
      {"/debug/pprof/profile?seconds=0", 400, "Bad Request: invalid value for \"seconds\"\n"},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
  for (const char* path : {"/debug/pprof/heap", "/debug/pprof/block", "/debug/pprof/mutex", "/debug/pprof/trace"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 501) << path;
    EXPECT_NE(res->body.find("not available"), std::string::npos) << path;
  }
}

TEST_F(ProfilingTest, CpuProfileHasTheProfilerHeaderAndSymbolsResolve) {
  testing::ServedRouter served(router_);
  auto res = served.Client().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The legacy CPU profile starts with the words 0, 3 (header size), 0 (version).
  ASSERT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  // The header size of 3 counts only the words after it, so the full header is 2 + 3 = 5 words,
  // the minimum asked for above.
  uintptr_t header[3];
  std::memcpy(header, res->body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);

  // A function of a shared library has a dynamic symbol.
  const auto pc = reinterpret_cast<uintptr_t>(&std::strlen);
  const std::string asked = fmt::format("{:#x}+0x1", pc);
  auto symbol = served.Client().Post("/debug/pprof/symbol", asked, "text/plain");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->body.rfind("num_symbols: 1\n", 0), 0u) << symbol->body;
  EXPECT_NE(symbol->body.find(fmt::format("{:#x} ", pc)), std::string::npos) << symbol->body;
  // The 1 says that lookup is available and is no count of results, so it is the same when no
  // address is asked for.
  EXPECT_EQ(served.Client().Get("/debug/pprof/symbol")->body, "num_symbols: 1\n");
}

}  // namespace
}  // namespace agent::http
