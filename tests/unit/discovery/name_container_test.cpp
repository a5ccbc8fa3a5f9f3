/*
 * Checks how server records stored in ZooKeeper become lists that callers look up by key. Two
 * tests need no server: one decodes record bytes, the other fills and empties a container by hand.
 * The fixture tests write nodes below root_, fetch them into names_ through the connection string
 * zk_, then compare the list and the log. FetchZkName leaves a watch behind that keeps the list
 * current, so tests of later changes poll with Eventually; FetchZkListName reads once. With
 * either, a failed fetch leaves the key's list as it was.
 */
#include "discovery/name_container.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery_test_support.h"

namespace agent::discovery {
namespace {

using agent::testing::ExpireSession;
using agent::testing::LogCapture;
using test::Eventually;
using test::Server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Both setters run even for "" and 0, so the fields count as present and the record serializes.
// The decode cases depend on this to tell an empty value from an absent one.
NameNodeContent Record(const std::string& ip, uint32_t port) {
  NameNodeContent content;
  content.set_ip(ip);
  content.set_port(port);
  return content;
}

std::string Data(const std::string& ip, uint32_t port) { return sim::NameNodeData(ip, port); }

// How many servers a few hundred random picks of `key` reach.
std::set<std::string> Picks(NameContainer& names, const std::string& key) {
  std::set<std::string> seen;
  // If two servers are equally likely, the chance that 300 picks miss one of them is 2 in 2^300,
  // so comparing with the full set does not make a test flaky. A failed lookup adds nothing to the
  // set.
  for (int i = 0; i < 300; ++i) {
    if (auto name = names.GetName(key)) seen.insert(fmt::format("{}:{}", name->ip, name->port));
  }
  return seen;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after a hit, not past its end, so overlapping matches count
  // as well: "aa" is found twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(NameNodeDecode, NeedsAWellFormedRecordWithIpAndPort) {
  NameNodeContent reserved = Record("10.1.1.1", 8080);
  reserved.set_reserved("\x01\x02");
  NameNodeContent ip_only;
  ip_only.set_ip("10.1.1.1");
  NameNodeContent port_only;
  port_only.set_port(8080);
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // empty: decodes
  };
  // Decoding can fail at two stages. Bytes that do not parse, or lack a required field, give a
  // "proto:" error; a record with both fields present but an empty ip or port 0 parses and is then
  // turned down. Empty data is a valid message without fields, so it fails on the missing fields,
  // not on the wire format. SerializePartialAsString is used where a required field is left unset
  // on purpose.
  const Case cases[] = {
      {"plain", Record("10.1.1.1", 8080).SerializeAsString(), ""},
      {"with reserved bytes", reserved.SerializeAsString(), ""},
      {"not a record", "not a record", "proto: cannot parse invalid wire-format data"},
      {"no port", ip_only.SerializePartialAsString(), "proto: required field not set: port"},
      {"no ip", port_only.SerializePartialAsString(), "proto: required field not set: ip"},
      {"empty", "", "proto: required field not set: ip, port"},
      {"empty ip and port 0", Record("", 0).SerializeAsString(), "no address in record: ip \"\", port 0"},
      {"empty ip", Record("", 8080).SerializeAsString(), "no address in record: ip \"\", port 8080"},
      {"port 0", Record("10.1.1.1", 0).SerializeAsString(), "no address in record: ip \"10.1.1.1\", port 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeNameNode(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->ip(), "10.1.1.1");
      EXPECT_EQ(decoded->port(), 8080u);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

TEST(NameContainerLookup, KeysAreReplacedWholeAndPickedAtRandom) {
  LogCapture log;
  ZkConnPool pool;
  NameContainer names(pool);

  // A key that was never set and a key whose list is empty give different errors from GetName,
  // while GetInstance answers nullopt for both.
  EXPECT_EQ(names.GetName("transferns").error(), "shortname to zk node empty");
  EXPECT_EQ(names.GetNameBatch("transferns").error(), "shortname to zk node empty");
  EXPECT_EQ(names.GetInstance("transfergray"), std::nullopt);

  // Two empty vectors still create the key, which is why the error changes to the "length" one.
  names.SetNameBatch("transferns", {}, {});
  EXPECT_EQ(names.GetName("transferns").error(), "shortname length to zk node empty");
  EXPECT_EQ(names.GetInstance("transferns"), std::nullopt);

  // The vectors run in parallel: path i belongs to record i.
  names.SetNameBatch("transferns", {"/t/a", "/t/b"}, {Record("127.0.0.1", 9001), Record("127.0.0.1", 9002)});
  EXPECT_THAT(names.GetNameBatch("transferns").value(),
              ElementsAre(Server("127.0.0.1", 9001), Server("127.0.0.1", 9002)));
  EXPECT_EQ(Picks(names, "transferns"), (std::set<std::string>{"127.0.0.1:9001", "127.0.0.1:9002"}));
  const auto one = names.GetInstance("transferns");
  EXPECT_TRUE(one == "127.0.0.1:9001" || one == "127.0.0.1:9002") << one.value_or("nullopt");

  // SetNameBatch drops the two servers set before, while SetName adds to the list it finds, so
  // 9003 and 9004 remain.
  names.SetNameBatch("transferns", {"/t/c"}, {Record("127.0.0.3", 9003)});
  names.SetName("transferns", "/t/d", Record("127.0.0.4", 9004));
  EXPECT_THAT(names.GetNameBatch("transferns").value(),
              ElementsAre(Server("127.0.0.3", 9003), Server("127.0.0.4", 9004)));
  EXPECT_EQ(names.Info(), "transferns:[/t/c=127.0.0.3:9003 /t/d=127.0.0.4:9004]");

  // Clearing empties the list but keeps the key, so the error is that of an empty list, not that
  // of an unknown key.
  names.ClearNameValues("transferns");
  EXPECT_EQ(names.GetNameBatch("transferns").error(), "shortname length to zk node empty");

  // The entry has a usable address but an empty path. Storing it reports nothing; the lookup is
  // what fails.
  names.SetName("heartbeatns", "", Record("127.0.0.5", 9005));
  EXPECT_EQ(names.GetName("heartbeatns").error(), "no full name");

  const auto lines = log.Lines();
  EXPECT_THAT(lines, HasSubstr("[ERROR]shortname to zk node empty\n"));
  EXPECT_THAT(lines, HasSubstr("[ERROR]shortname length to zk node empty\n"));
  EXPECT_THAT(lines, HasSubstr("[ERROR][name_container]no full name for short name heartbeatns\n"));
}

// pool_ is inherited, and C++ destroys the members of a derived class before those of its base, so
// names_ is gone before the pool it was built on.
class NameContainerZk : public test::ZkTest {
 protected:
  NameContainer names_{pool_};  // after the pool: its watch tasks end first
};

TEST_F(NameContainerZk, FetchKeepsTheReadableServersInListedOrder) {
  const std::string svc = root_ + "/transfer";
  Put(svc + "/a", Data("127.0.0.1", 9001));
  Put(svc + "/bad", "not a record");
  NameNodeContent ip_only;
  ip_only.set_ip("127.0.0.1");
  Put(svc + "/noport", ip_only.SerializePartialAsString());
  Put(svc + "/d", Data("127.0.0.1", 9002));

  // An unreadable child costs just itself: the fetch succeeds, logs the paths of /bad and /noport
  // with their errors, and keeps the other two servers.
  ASSERT_TRUE(names_.FetchZkName(zk_, "transferns", svc));

  std::vector<uint32_t> expected;  // ZooKeeper's own order, readable ones only
  // ZooKeeper promises no order for children, so the expected ports come from a real listing, not
  // from the order of the Put calls: d listed before a gives 9002, 9001. The list gets a name
  // first so that the loop does not depend on how long the temporary result lives.
  const auto listed = pool_.GetZkInstance(zk_).value()->ListChildren(svc).value();
  for (const auto& child : listed) {
    if (child == "a") expected.push_back(9001);
    if (child == "d") expected.push_back(9002);
  }
  std::vector<uint32_t> ports;
  const auto nodes = names_.GetNameBatch("transferns").value();
  for (const auto& node : nodes) ports.push_back(node.port);
  EXPECT_EQ(ports, expected);
  EXPECT_EQ(Picks(names_, "transferns"), (std::set<std::string>{"127.0.0.1:9001", "127.0.0.1:9002"}));

  const auto lines = log_.Lines();
  EXPECT_THAT(lines, HasSubstr(fmt::format("[INFO][NameContainer][FetchZkName] fetch name info from zk, shortname: "
                                           "transferns, fullname: {}, connstr: {}\n",
                                           svc, zk_)));
  EXPECT_THAT(lines, HasSubstr(fmt::format("[INFO][NameContainer][FetchZkName] get children {} instance success, "
                                           "children :[",
                                           svc)));
  EXPECT_THAT(lines, HasSubstr(fmt::format("[ERROR]parse name node content error {}/bad proto: cannot parse "
                                           "invalid wire-format data\n",
                                           svc)));
  EXPECT_THAT(lines, HasSubstr(fmt::format(
                         "[ERROR]parse name node content error {}/noport proto: required field not set: port\n", svc)));
}

TEST_F(NameContainerZk, AFailedFetchKeepsTheKeyAsItWas) {
  // A server set by hand is the marker: if one of the four failing fetches below emptied or
  // replaced the list, 9009 would be missing at the end.
  names_.SetNameBatch("transferns", {"/old"}, {Record("127.0.0.9", 9009)});

  EXPECT_EQ(names_.FetchZkName(zk_, "transferns", root_ + "/missing").error(), "no node");
  EXPECT_EQ(names_.FetchZkName("", "transferns", root_ + "/missing").error(), "connection string is empty");
  EXPECT_EQ(names_.FetchZkListName(zk_, "transferns", root_ + "/missing").error(), "no node");
  EXPECT_EQ(names_.FetchZkListName("", "transferns", root_ + "/missing").error(), "connection string is empty");

  EXPECT_THAT(names_.GetNameBatch("transferns").value(), ElementsAre(Server("127.0.0.9", 9009)));
  // Both fetches return the same error texts but log differently. The plain lines come from
  // FetchZkName, the ones tagged [name_container][FetchZkName] from FetchZkListName.
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, HasSubstr(fmt::format("[ERROR]get children {}/missing instance error, err :no node\n", root_)));
  EXPECT_THAT(lines, HasSubstr("[ERROR]get zk instance error connection string is empty\n"));
  EXPECT_THAT(lines,
              HasSubstr(fmt::format(
                  "[ERROR][name_container][FetchZkName] get children {}/missing instance error=no node\n", root_)));
  EXPECT_THAT(lines, HasSubstr("[ERROR][name_container][FetchZkName] get zk instance error, connStr= \n"));
}

TEST_F(NameContainerZk, ListFetchReadsWithoutWatching) {
  const std::string svc = root_ + "/heartbeat";
  Put(svc + "/a", Data("127.0.0.1", 9001));
  Put(svc + "/bad", "not a record");

  ASSERT_TRUE(names_.FetchZkListName(zk_, "heartbeatns", svc));

  EXPECT_THAT(names_.GetNameBatch("heartbeatns").value(), ElementsAre(Server("127.0.0.1", 9001)));
  const auto lines = log_.Lines();
  EXPECT_THAT(lines, HasSubstr(fmt::format("[ERROR][name_container][FetchZkName] parse name node content error, "
                                           "fullNode={}/bad, err=proto: cannot parse invalid wire-format data\n",
                                           svc)));
  // FetchZkName logs this text when it fetches, so its absence shows that the list fetch does not
  // go through the watching one.
  EXPECT_THAT(lines, Not(HasSubstr("fetch name info from zk")));

  // With nothing readable the key is emptied, not left as it was.
  Remove(svc + "/a");
  // The unreadable /bad is still listed, so this fetch succeeds with zero servers, and that result
  // replaces the list. Keeping the old list is reserved for fetches that fail.
  ASSERT_TRUE(names_.FetchZkListName(zk_, "heartbeatns", svc));
  EXPECT_EQ(names_.GetNameBatch("heartbeatns").error(), "shortname length to zk node empty");
}

TEST_F(NameContainerZk, TheWatchFollowsServersComingAndGoing) {
  const std::string svc = root_ + "/transfer";
  Put(svc + "/a", Data("127.0.0.1", 9001));
  ASSERT_TRUE(names_.FetchZkName(zk_, "transferns", svc));
  EXPECT_THAT(names_.GetNameBatch("transferns").value(), ElementsAre(Server("127.0.0.1", 9001)));

  Put(svc + "/b", Data("127.0.0.1", 9002));
  // value() throws when the lookup fails, so this poll relies on /a staying listed while /b
  // arrives.
  EXPECT_TRUE(Eventually([&] { return names_.GetNameBatch("transferns").value().size() == 2; }));

  Remove(svc + "/a");
  Remove(svc + "/b");
  // A ZooKeeper child watch fires once. Seeing /b arrive and later both nodes go therefore shows
  // that the watch was set again in between.
  EXPECT_TRUE(Eventually([&] {
    auto name = names_.GetName("transferns");
    return !name && name.error() == "shortname length to zk node empty";
  }));
  EXPECT_EQ(names_.GetInstance("transferns"), std::nullopt);

  const auto lines = log_.Lines();
  EXPECT_THAT(lines, HasSubstr(fmt::format("[INFO]cat watcher {{EventNodeChildrenChanged StateConnected {}}}\n", svc)));
  EXPECT_THAT(lines, HasSubstr("[ERROR]shortname length to zk node empty\n"));
}

TEST_F(NameContainerZk, TheWatchMovesToANewSessionWhenItsOwnEnds) {
  const std::string svc = root_ + "/transfer";
  Put(svc + "/a", Data("127.0.0.1", 9001));
  ASSERT_TRUE(names_.FetchZkName(zk_, "transferns", svc));

  // The pool returns the shared session for zk_, so the session expired here is the one the watch
  // was set on.
  ExpireSession(zk_, pool_.GetZkInstance(zk_).value()->conn);
  // The watch task fetches again on a new session and watches there.
  const std::string listed = fmt::format("get children {} instance success", svc);
  // One such line comes from the first fetch and one from the watch task's own. /b is added after
  // the second, so that the new watch has to report it and the refetch cannot simply find it.
  ASSERT_TRUE(Eventually([&] { return Count(log_.Lines(), listed) == 2; }));
  EXPECT_THAT(log_.Lines(), HasSubstr("[INFO]cat watcher {EventSession StateExpired }\n"));

  Put(svc + "/b", Data("127.0.0.1", 9002));
  EXPECT_TRUE(Eventually([&] { return names_.GetNameBatch("transferns").value().size() == 2; }));
}

}  // namespace
}  // namespace agent::discovery
