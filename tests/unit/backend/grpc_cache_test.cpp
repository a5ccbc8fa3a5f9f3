#include "backend/grpc_cache.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend_sim.h"
#include "base/hash_ring.h"
#include "config/config.h"
#include "support/scoped_config.h"
#include "support/settable_clock.h"
#include "support/static_name_service.h"
#include "tellurix3.grpc.pb.h"

namespace agent::backend {
namespace {

using namespace std::chrono_literals;
using agent::sim::BackendSim;
using agent::testing::StaticNameService;
using sim::kUpdate;

constexpr char kDeadAddr[] = "127.0.0.1:1";  // loopback, nothing listens

// A configuration with the agent's `ip` and transfer.addr.
agent::testing::ScopedConfig WithConfig(std::string ip, std::string transfer_addr = "") {
  return agent::testing::ScopedConfig([&](config::GlobalConfig& c) {
    c.Ip = ip;
    c.Transfer.Addr = transfer_addr;
  });
}

// One Update call over `channel`; true when the server answered OK.
bool CallOver(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 5s);
  tellurix3::TransferRequest request;
  tellurix3::TransferResponse response;
  return tellurix3::Transfer::NewStub(channel)->Update(&context, request, &response).ok();
}

// Waits until `done()` holds, polling; false after 5 s.
template <typename Pred>
bool Eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A connection that has failed: dialled to a port where nothing listens and
// left to try once.
std::unique_ptr<GrpcConn> FailedConn(GrpcCache& pool, const std::string& addr) {
  auto channel = Dial(kDeadAddr, Proxy::kNever).value();
  // GetState(true) asks an idle channel to start connecting; with false it would stay idle and the
  // loop below would have no failure to wait for.
  channel->GetState(true);
  while (!IsFailed(*channel)) {
    // WaitForStateChange returns once the state differs from the one passed in, so the loop steps
    // through states such as connecting until the failure shows.
    channel->WaitForStateChange(channel->GetState(false), std::chrono::system_clock::now() + 5s);
  }
  // `addr` need not be the dialled address, so a test can file a dead channel under a live
  // server's name.
  return std::make_unique<GrpcConn>(GrpcConn{channel, addr, 0, &pool});
}

TEST(GrpcCache, EmptyPoolDialsAndCloseKeepsTheConnection) {
  BackendSim sim;
  GrpcCache pool(nullptr);
  auto got = pool.GetOneConn(sim.address());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->created);
  EXPECT_EQ(got->conn.addr(), sim.address());
  EXPECT_TRUE(CallOver(got->conn.channel()));
  got->conn.Close();
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{sim.address(), 1}}));

  // The next borrow takes the same connection back.
  auto again = pool.GetOneConn(sim.address());
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->conn.addr(), sim.address());
  // Borrowed again, the connection is no longer idle, but its address keeps an entry with a count
  // of 0.
  EXPECT_EQ(pool.GetConnNums()[sim.address()], 0);
}

TEST(GrpcCache, ConcurrentBorrowsDialSeparateConnections) {
  BackendSim sim;
  GrpcCache pool(nullptr);
  auto first = pool.GetOneConn(sim.address());
  auto second = pool.GetOneConn(sim.address());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->created && second->created);
  EXPECT_NE(first->conn.channel(), second->conn.channel());
  first->conn.Close();
  second->conn.Close();
  EXPECT_EQ(pool.GetConnNums()[sim.address()], 2);
}

// A connection idle to another server is never lent: every call reaches
// the server its caller chose, so a server that joins or comes back gets its
// share at once.
TEST(GrpcCache, LendsOnlyAConnectionOfTheRequestedServer) {
  BackendSim a, b;
  GrpcCache pool(nullptr);
  {
    auto to_a = pool.GetOneConn(a.address());
    auto to_b = pool.GetOneConn(b.address());
    ASSERT_TRUE(to_a && to_b);
    EXPECT_TRUE(to_a->created && to_b->created);
  }  // both given back on scope exit

  // The order b, a, b makes the counts below uneven, 1 for a and 2 for b, so a call sent over the
  // wrong server's connection would show.
  for (BackendSim* server : {&b, &a, &b}) {
    auto got = pool.GetOneConn(server->address());
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->created) << "the idle connection of " << server->address() << " is reused";
    EXPECT_EQ(got->conn.addr(), server->address());
    ASSERT_TRUE(CallOver(got->conn.channel()));
  }
  EXPECT_EQ(a.CountCalls(kUpdate), 1u);
  EXPECT_EQ(b.CountCalls(kUpdate), 2u);

  const std::string third = "127.0.0.1:2";
  auto got = pool.GetOneConn(third);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->created) << "a third server gets a connection of its own";
  EXPECT_EQ(got->conn.addr(), third);
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{a.address(), 1}, {b.address(), 1}, {third, 0}}));
}

TEST(GrpcCache, BorrowedConnectionOfAClearedAddressIsClosedOnClose) {
  BackendSim sim;
  GrpcCache pool(nullptr);
  auto got = pool.GetOneConn(sim.address());
  ASSERT_TRUE(got.has_value());
  // A weak pointer does not keep the channel alive, so it expires once the last owner, borrower or
  // pool, has let go.
  std::weak_ptr<grpc::Channel> channel = got->conn.channel();
  // Clearing drops the address's entry while the connection is still out. Close then has no entry
  // to file it under and must not create one, or a cleared server would come back into the pool.
  pool.ClearConn({sim.address()});
  got->conn.Close();
  EXPECT_TRUE(pool.GetConnNums().empty());
  EXPECT_TRUE(channel.expired()) << "the connection must be closed, not pooled";
}

TEST(GrpcCache, ClearConnClosesIdleConnectionsOfThoseAddressesOnly) {
  BackendSim a, b;
  GrpcCache pool(nullptr);
  std::weak_ptr<grpc::Channel> channel_a;
  {
    auto to_a = pool.GetOneConn(a.address());
    auto to_b = pool.GetOneConn(b.address());
    ASSERT_TRUE(to_a && to_b);
    channel_a = to_a->conn.channel();
  }
  pool.ClearConn({a.address(), "127.0.0.1:3"});
  EXPECT_TRUE(channel_a.expired());
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{b.address(), 1}}));
}

TEST(GrpcCache, FailedConnectionsAreClosedNotLent) {
  BackendSim sim;
  GrpcCache pool(nullptr);

  // Given back while failed: closed.
  pool.EnsureEntry(kDeadAddr);
  { BorrowedConn failed(FailedConn(pool, kDeadAddr)); }
  EXPECT_EQ(pool.GetConnNums()[kDeadAddr], 0);

  // Found failed in the pool: closed, and a fresh one dialled in its place.
  pool.EnsureEntry(sim.address());
  // The channel points at the dead port but is filed under the live server's address. RestoreConn
  // takes it in despite its state, as the count of 1 shows, so the check has to happen on the next
  // borrow.
  pool.RestoreConn(FailedConn(pool, sim.address()), sim.address());
  ASSERT_EQ(pool.GetConnNums()[sim.address()], 1);
  auto got = pool.GetOneConn(sim.address());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->created);
  EXPECT_EQ(got->conn.addr(), sim.address());
  EXPECT_TRUE(CallOver(got->conn.channel()));
  EXPECT_EQ(pool.GetConnNums()[sim.address()], 0);
}

TEST(GrpcCache, MalformedTargetIsADialError) {
  GrpcCache pool(nullptr);
  auto got = pool.GetOneConn("");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().empty());
  EXPECT_TRUE(pool.GetConnNums().empty());
}

TEST(GrpcCache, ConnInfoListsLocalTimesAndOmitsEmptyLists) {
  BackendSim sim;
  const int64_t kT = 1709647629;  // 2024-03-05 14:07:09 UTC
  GrpcCache pool(nullptr, [&] { return std::chrono::system_clock::from_time_t(kT); });
  pool.EnsureEntry("127.0.0.1:4");
  { auto got = pool.GetOneConn(sim.address()); }

  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{"127.0.0.1:4", 0}, {sim.address(), 1}}));

  // The pointer from getenv may become invalid once setenv changes the variable, so the value is
  // copied before the loop. Afterwards `saved` serves just as a flag that tells an unset TZ from
  // an empty one.
  const char* saved = getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* want;
  };
  // In POSIX TZ strings the number is what is added to local time to reach UTC, so its sign looks
  // reversed: CET-1 is one hour ahead, turning 14:07:09 into 15:07:09, and EST5 is five behind,
  // giving 09:07:09.
  for (const Case& c : {Case{"UTC0", "2024-03-05 14:07:09"}, Case{"CET-1", "2024-03-05 15:07:09"},
                        Case{"EST5", "2024-03-05 09:07:09"}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(pool.GetConnInfo(), (std::map<std::string, std::vector<std::string>>{{sim.address(), {c.want}}})) << c.tz;
  }
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(GrpcCache, AllServiceAddrCollapsesDuplicatesAndFailsWithoutServers) {
  StaticNameService names;
  names.Set("heartbeatns", {"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7001"});
  names.Set("transferns", {});
  GrpcCache pool(&names);
  EXPECT_EQ(pool.GetAllServiceAddr("heartbeatns").value(), (std::set<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}));
  EXPECT_FALSE(pool.GetAllServiceAddr("transferns").has_value());
  EXPECT_FALSE(pool.GetAllServiceAddr("transfergray").has_value());
  EXPECT_FALSE(GrpcCache(nullptr).GetAllServiceAddr("heartbeatns").has_value());
}

TEST(GrpcCache, HbsConnGoesToTheRingServerOfThisAgent) {
  BackendSim a, b;
  StaticNameService names;
  names.Set("heartbeatns", {a.address(), b.address()});
  const auto config = WithConfig("127.0.0.2");
  // The test builds its own ring from the same two addresses to predict which server the agent's
  // ip maps to. The pool must add the same strings and look up the same ip to agree.
  base::HashRing ring;
  ring.Add(a.address());
  ring.Add(b.address());
  const std::string mine = ring.Get("127.0.0.2").value();

  GrpcCache pool(&names);
  for (int i = 0; i < 3; ++i) {
    auto got = pool.GetOneHbsConn();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->conn.addr(), mine);
    EXPECT_EQ(got->created, i == 0) << "the pooled connection is reused";
  }
  EXPECT_EQ(pool.GetConnNums(), (std::map<std::string, int64_t>{{mine, 1}}));

  // The server list is looked up anew: with it now empty the call fails, although a connection to
  // the former server is still idle in the pool.
  names.Set("heartbeatns", {});
  EXPECT_FALSE(pool.GetOneHbsConn().has_value());
  EXPECT_FALSE(GrpcCache(nullptr).GetOneHbsConn().has_value());
}

TEST(GrpcCache, HbsConnNeverLendsAnotherServersConnection) {
  BackendSim a, b;
  StaticNameService names;
  const auto config = WithConfig("127.0.0.2");
  names.Set("heartbeatns", {a.address(), b.address()});
  base::HashRing ring;
  ring.Add(a.address());
  ring.Add(b.address());
  const std::string mine = ring.Get("127.0.0.2").value();
  const std::string other = mine == a.address() ? b.address() : a.address();

  GrpcCache pool(&names);
  { auto to_other = pool.GetOneConn(other); }
  auto got = pool.GetOneHbsConn();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->created);
  EXPECT_EQ(got->conn.addr(), mine);
  EXPECT_EQ(pool.GetConnNums()[other], 1);
}

TEST(GrpcCache, SweeperClosesConnectionsOfDepartedServers) {
  BackendSim a, b;
  StaticNameService names;
  names.Set("heartbeatns", {a.address(), b.address()});
  GrpcCache pool(&names);
  {
    auto to_a = pool.GetOneConn(a.address());
    auto to_b = pool.GetOneConn(b.address());
    ASSERT_TRUE(to_a && to_b);
  }
  ASSERT_EQ(pool.GetConnNums().size(), 2u);

  names.Set("heartbeatns", {a.address()});  // b leaves
  // The sweep set is what the name service returns now, just a. Pooled addresses outside the set
  // are closed, so b's entry disappears while a keeps its idle connection.
  pool.StartSweeper(ServiceSweepSet(pool, "heartbeatns"), 10ms);
  EXPECT_TRUE(Eventually([&] { return !pool.GetConnNums().contains(b.address()); }));
  EXPECT_EQ(pool.GetConnNums()[a.address()], 1);
}

TEST(GrpcCache, IdleConnectionsLeftByABurstAreClosed) {
  // Channels that are never used stay idle: nothing needs to listen.
  const std::string addr = "127.0.0.1:2";
  agent::testing::SettableClock clock(1000);
  GrpcCache pool(nullptr, clock.clock());
  {
    std::vector<Borrowed> burst;
    for (int i = 0; i < 5; ++i) burst.push_back(pool.GetOneConn(addr).value());
  }
  clock.Advance(100);
  std::weak_ptr<grpc::Channel> steady;
  {
    // All five connections were given back at time 1000. One of them is lent and given back at
    // 1100, which restarts its idle time, so at 1130 the limit of 120 s spares it and closes the
    // other four.
    auto again = pool.GetOneConn(addr).value();  // the steady need: one connection
    steady = again.conn.channel();
  }
  clock.Advance(30);  // the burst's others idle 130 s, the steady one 30 s
  pool.CloseIdle(120s);
  EXPECT_EQ(pool.GetConnNums()[addr], 1);
  auto kept = pool.GetOneConn(addr).value();
  EXPECT_EQ(kept.conn.channel(), steady.lock());
  kept.conn.Close();

  // The idle closer does the same on its own.
  clock.Advance(GrpcCache::kMaxIdle.count() + 1);
  // The clock now stands one second past kMaxIdle since the last return, so the remaining
  // connection is due, while the closer itself ticks in real time.
  pool.StartIdleCloser(5ms);
  EXPECT_TRUE(Eventually([&] { return pool.GetConnNums()[addr] == 0; }));
}

TEST(GrpcCache, SweepThatCannotLookUpClosesNothing) {
  BackendSim sim;
  GrpcCache pool(nullptr);
  { auto got = pool.GetOneConn(sim.address()); }
  std::atomic<int> sweeps{0};
  pool.StartSweeper(
      [&]() -> std::expected<std::set<std::string>, std::string> {
        ++sweeps;
        return std::unexpected(std::string("shortname to zk node empty"));
      },
      1ms);
  // Three failed lookups give the pool a chance to act on a failure before the count is checked.
  // An error must be told apart from an empty set, which would mean that no server is left.
  EXPECT_TRUE(Eventually([&] { return sweeps >= 3; }));
  EXPECT_EQ(pool.GetConnNums()[sim.address()], 1);
}

TEST(GrpcCache, SweeperStopsWithThePool) {
  std::atomic<int> sweeps{0};
  {
    GrpcCache pool(nullptr);
    // The first sweep comes after a full period, not at the start, so none runs in this short
    // scope. `sweeps` is declared before the pool because the sweeper may refer to it until the
    // pool is gone.
    pool.StartSweeper(
        [&]() -> std::expected<std::set<std::string>, std::string> {
          ++sweeps;
          return std::set<std::string>{};
        },
        GrpcCache::kSweepPeriod);
  }  // destroying the pool must not wait for the 30-minute tick
  EXPECT_EQ(sweeps, 0);
}

// The configured address counts as live even when it is not registered, so connections to it
// survive a sweep. If the lookup fails it stands alone; when neither source yields an address the
// result is an error, not an empty set.
TEST(TransferSweepSet, UnionOfNameServiceAndConfiguredAddress) {
  struct Case {
    std::vector<std::string> registered;  // empty: lookup fails
    std::string transfer_addr;
    std::optional<std::set<std::string>> want;  // nullopt: an error
  };
  const Case cases[] = {
      {{"127.0.0.1:8001", "127.0.0.1:8002"}, "", std::set<std::string>{"127.0.0.1:8001", "127.0.0.1:8002"}},
      {{"127.0.0.1:8001"}, "127.0.0.1:9000", std::set<std::string>{"127.0.0.1:8001", "127.0.0.1:9000"}},
      {{}, "127.0.0.1:9000", std::set<std::string>{"127.0.0.1:9000"}},
      {{}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    StaticNameService names;
    names.Set("transferns", c.registered);
    const auto config = WithConfig("127.0.0.2", c.transfer_addr);
    GrpcCache pool(&names);
    const auto got = TransferSweepSet(pool)();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.transfer_addr;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace agent::backend
