/*
 * Tests the ZooKeeper session layer: a pool that shares one connection per connection string, and
 * the reads and one-shot child watches made on such a connection. Tests with a server write nodes
 * first, then take a connection from the pool and use it. Several then expire the session, or stop
 * the server, and check what becomes of the connection. An expired connection stays unusable and
 * the pool replaces it on the next request, while one that merely lost its server can read again
 * later through the same object.
 */
#include "discovery/zk_session.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"

namespace agent::discovery {
namespace {

using agent::testing::ExpireSession;
using agent::testing::LogCapture;
using agent::testing::ZkServer;
using test::Eventually;
using test::RefusedPort;
using test::WaitForEvent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Threads of this process: asked only by tests of a process of their own
// (suite ending in OwnProcess), where no other test's threads come and go.
size_t ThreadCount() {
  // Linux keeps one entry per thread in /proc/self/task, so the number of entries is the number of
  // threads.
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Tries to bind the port on loopback and gives it back at once, so the answer holds for that
// moment: another process can still take the port before the caller does. If no socket can be
// made, bind fails too and the port counts as taken.
bool PortIsFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return free;
}

TEST(ZkServerList, SplitKeepsEveryPieceAndTheClientGetsPorts) {
  struct Case {
    std::string connstr;
    std::vector<std::string> servers;
    std::string hosts;
  };
  // SplitServers cuts at commas and leaves the pieces untouched; ClientHosts joins them again and
  // adds :2181 where a port is missing. So "zk1:2182,zk2" splits into two pieces and comes back as
  // "zk1:2182,zk2:2181".
  const Case cases[] = {
      {"127.0.0.1:2181", {"127.0.0.1:2181"}, "127.0.0.1:2181"},
      {"zk1:2182,zk2", {"zk1:2182", "zk2"}, "zk1:2182,zk2:2181"},
      {"a, b:3", {"a", " b:3"}, "a:2181, b:3"},          // not trimmed
      {"a,,b:1", {"a", "", "b:1"}, "a:2181,:2181,b:1"},  // the empty piece stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connstr);
    const auto servers = SplitServers(c.connstr);
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(ClientHosts(servers), c.hosts);
  }
}

class ZkSessionTest : public test::ZkTest {};

TEST_F(ZkSessionTest, EmptyConnectionStringFailsAtOnceAndPoolsNothing) {
  auto conn = pool_.GetZkInstance("");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "connection string is empty");
  EXPECT_EQ(pool_.size(), 0u);
  EXPECT_THAT(log_.Lines(), HasSubstr("[ERROR]connect zk server failed:connection string is empty\n"));
}

TEST_F(ZkSessionTest, AServerListTheClientRefusesIsLoggedWithTheList) {
  // A port that is no number makes the client turn down the list itself, so this does not run into
  // the ten-second timeout of an unreachable server. The returned error does not name the list;
  // the log line does.
  auto conn = pool_.GetZkInstance("127.0.0.1:abc");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "invalid argument");
  EXPECT_EQ(pool_.size(), 0u);
  EXPECT_THAT(log_.Lines(), HasSubstr("[ERROR]connect zk server[\"[127.0.0.1:abc]\"] failed:invalid argument\n"));
}

TEST_F(ZkSessionTest, OneConnectionStringSharesOneSession) {
  auto first = pool_.GetZkInstance(zk_);
  ASSERT_TRUE(first) << first.error();
  auto second = pool_.GetZkInstance(zk_);
  ASSERT_TRUE(second) << second.error();
  // Compares addresses: both callers must hold the same object, not two connections to the same
  // server.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->State(), ZOO_CONNECTED_STATE);
  EXPECT_EQ(pool_.size(), 1u);
  // The reverse lookup, from a connection to its string. It works for the connection the pool
  // holds now and fails for one it has replaced.
  EXPECT_EQ(pool_.ConnStringOf(**first), zk_);
}

TEST_F(ZkSessionTest, ReadsNodeDataAndChildNames) {
  const std::string big(5000, 'x');  // larger than a first read takes
  Put(root_ + "/svc/small", "abc");
  Put(root_ + "/svc/big", big);
  Put(root_ + "/svc/none", "");
  auto conn = pool_.GetZkInstance(zk_).value();

  // An expected value equals a string only if it holds one, so these lines check success and
  // content at once. An empty node is a success with "", unlike the missing node below.
  EXPECT_EQ(conn->GetNode(root_ + "/svc/small"), "abc");
  EXPECT_EQ(conn->GetNode(root_ + "/svc/big"), big);
  EXPECT_EQ(conn->GetNode(root_ + "/svc/none"), "");
  // Compared without order, since ZooKeeper promises none for children.
  EXPECT_THAT(conn->ListChildren(root_ + "/svc").value(), UnorderedElementsAre("small", "big", "none"));
  EXPECT_THAT(conn->ListChildren(root_ + "/svc/small").value(), ElementsAre());

  EXPECT_EQ(conn->GetNode(root_ + "/missing").error(), "no node");
  EXPECT_EQ(conn->ListChildren(root_ + "/missing").error(), "no node");
  EXPECT_EQ(conn->GetNode("").error(), "Invalid Path");
  EXPECT_EQ(conn->ListChildren("").error(), "Invalid Path");
}

TEST_F(ZkSessionTest, AnExpiredSessionIsReplacedOnTheNextUse) {
  Put(root_ + "/node", "v");
  // Holding this share keeps the old object alive after the pool has replaced it, so the new
  // connection cannot end up at the same address and the comparison of pointers below means
  // something.
  auto old = pool_.GetZkInstance(zk_).value();
  ExpireSession(zk_, old->conn);

  // Expired is not disconnected: the read fails rather than reopening.
  EXPECT_EQ(old->GetNode(root_ + "/node").error(), "invalid zhandle state");

  auto fresh = pool_.GetZkInstance(zk_);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->get(), old.get());
  EXPECT_EQ((*fresh)->GetNode(root_ + "/node"), "v");
  // Still one entry: the new session takes the place of the expired one instead of joining it.
  EXPECT_EQ(pool_.size(), 1u);
  EXPECT_EQ(pool_.ConnStringOf(**fresh), zk_);
  EXPECT_EQ(pool_.ConnStringOf(*old).error(), "get connstr fail, conn is Invalid");
}

TEST_F(ZkSessionTest, CallersThatFindTheSessionExpiredTogetherShareOneNewSession) {
  auto old = pool_.GetZkInstance(zk_).value();
  ExpireSession(zk_, old->conn);

  constexpr std::size_t kCallers = 6;
  // Sized in advance, and each thread writes just its own slot, so the threads need no lock
  // between them.
  std::vector<std::shared_ptr<ZkConn>> got(kCallers);
  std::atomic<std::size_t> ready{0};
  {
    // The jthreads join at the end of this block, so got is read after the last write.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        // A starting gate: each thread reports in and spins until all six have, so that their
        // calls to the pool overlap.
        ++ready;
        while (ready.load() < kCallers) std::this_thread::yield();
        got[i] = pool_.GetZkInstance(zk_).value();
      });
    }
  }
  for (const auto& conn : got) {
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn.get(), got[0].get());
  }
  EXPECT_NE(got[0].get(), old.get());
  EXPECT_EQ(pool_.ConnStringOf(*got[0]), zk_);
}

TEST_F(ZkSessionTest, AChildWatchEndsWithTheNextChangeOrTheEndOfTheSession) {
  Put(root_ + "/svc/a", "");
  auto conn = pool_.GetZkInstance(zk_).value();

  // ZooKeeper sets the watch with the same request that lists the children, so a change made after
  // the listing is not missed.
  auto watched = conn->ChildrenW(root_ + "/svc");
  ASSERT_TRUE(watched) << watched.error();
  EXPECT_THAT(watched->children, ElementsAre("a"));
  Put(root_ + "/svc/b", "");
  auto event = WaitForEvent(*watched->watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, ZOO_CHILD_EVENT);
  EXPECT_EQ(fmt::format("{}", *event), "{EventNodeChildrenChanged StateConnected " + root_ + "/svc}");

  // The next watch is cut short by the end of its session.
  auto second = conn->ChildrenW(root_ + "/svc");
  ASSERT_TRUE(second) << second.error();
  ExpireSession(zk_, conn->conn);
  // No child changed here; the end of the session itself wakes the watch. Such an event has no
  // path, hence the blank before the closing brace in its text.
  event = WaitForEvent(*second->watch);
  ASSERT_TRUE(event);
  EXPECT_EQ(fmt::format("{}", *event), "{EventSession StateExpired }");

  // The expired connection cannot set another watch, so whoever wants to go on watching has to get
  // a new connection from the pool.
  EXPECT_EQ(conn->ChildrenW(root_ + "/svc").error(), "invalid zhandle state");
}

TEST_F(ZkSessionTest, WaitingForAWatchEndsOnStop) {
  Put(root_ + "/svc", "");
  auto watched = pool_.GetZkInstance(zk_).value()->ChildrenW(root_ + "/svc").value();
  std::stop_source stop;
  // A stopped wait returns without an event, and that is how the waiter tells a stop from a
  // change.
  std::jthread waiter([&] { EXPECT_FALSE(watched.watch->Wait(stop.get_token())); });
  stop.request_stop();
  // Joined by hand and not left to the destructor, because the watch that the thread is using is
  // destroyed next.
  waiter.join();
  // Nothing listens for the watch any more; its event is dropped.
  watched.watch.reset();
  // The server still holds the one-shot watch and reports this change, now that the receiving side
  // is gone. The test passes if that late event does no harm.
  Put(root_ + "/svc/late", "");
}

TEST_F(ZkSessionTest, ChildrenOfAMissingNodeSetNoWatch) {
  auto conn = pool_.GetZkInstance(zk_).value();
  // Listing a missing node leaves no watch in ZooKeeper, so a caller has to ask again to notice
  // that the node has appeared.
  EXPECT_EQ(conn->ChildrenW(root_ + "/missing").error(), "no node");
}

// With every server down the first connection is given up after ten
// connecting reports, one a second, and the session is closed.
TEST(ZkSessionUnreachableOwnProcess, GivesUpAfterTenConnectingReports) {
  LogCapture log;
  ZkConnPool pool;
  RefusedPort down;
  const std::string connstr = fmt::format("127.0.0.1:{}", down.port());
  // Taken after the log capture and the pool are set up, so that a difference at the end can come
  // only from the connection attempt.
  const size_t threads = ThreadCount();
  const auto start = std::chrono::steady_clock::now();

  auto conn = pool.GetZkInstance(connstr);

  ASSERT_FALSE(conn);
  // Ten reports one second apart span nine intervals, so nine seconds is the lower bound although
  // the message says 10s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(conn.error(), fmt::format("connect zk server[\"[{}]\"] timeout 10s", connstr));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(ThreadCount(), threads);  // the client's threads ended with the session
  EXPECT_THAT(log.Lines(), HasSubstr(fmt::format("[ERROR]connect zk server:[\"[{}]\"] timeout 10s\n", connstr)));
}

TEST(ZkSessionRestart, ReadsAgainOnceTheServerIsBack) {
  LogCapture log;
  ZkServer server;
  {
    auto writer = sim::ZkWriter::Open(server.connstr()).value();
    ASSERT_TRUE(writer->Create("/svc/n1", "one"));
  }
  ZkConnPool pool;
  auto conn = pool.GetZkInstance(server.connstr()).value();
  ASSERT_EQ(conn->GetNode("/svc/n1"), "one");

  server.Stop();
  // Wait until the client has noticed the loss. If the server came back earlier, the reads below
  // might never meet a broken connection.
  ASSERT_TRUE(Eventually([&] { return conn->State() != ZOO_CONNECTED_STATE; }));
  server.Start();

  // A read made while the client is still reconnecting fails with that
  // attempt's error; once the old session is back, or has been reopened
  // because it was found disconnected, the same conn reads again.
  EXPECT_TRUE(Eventually([&] { return conn->GetNode("/svc/n1") == "one"; }));
  auto current = pool.GetZkInstance(server.connstr());
  ASSERT_TRUE(current) << current.error();
  EXPECT_THAT((*current)->ListChildren("/svc").value(), ElementsAre("n1"));
  EXPECT_EQ(pool.size(), 1u);
}

// A piece without a port is reached on 2181; tried for real only when that
// port is free here.
TEST(ZkSessionDefaultPort, APieceWithoutPortIsReachedOn2181) {
  if (!PortIsFree(2181)) GTEST_SKIP() << "127.0.0.1:2181 is taken";
  // Declared outside the try block so that the server lives until the end of the test.
  std::unique_ptr<ZkServer> server;
  try {
    // The port can be taken between the check above and this start, so a failed start skips the
    // test as well.
    server = std::make_unique<ZkServer>(2181);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "no ZooKeeper of ours on 127.0.0.1:2181: " << e.what();
  }
  LogCapture log;
  RefusedPort down;
  ZkConnPool pool;
  // Nothing answers on the first server, so a connection proves that the piece without a port was
  // reached on 2181.
  auto conn = pool.GetZkInstance(fmt::format("127.0.0.1:{},127.0.0.1", down.port()));
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_THAT((*conn)->ListChildren("/").value(), ::testing::Contains("zookeeper"));
}

}  // namespace
}  // namespace agent::discovery
