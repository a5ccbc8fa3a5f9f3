/*
 * Checks the calls that change the running configuration, using the parser and the published
 * snapshot. Each test publishes a configuration parsed from JSON text, calls an Ensure function or
 * a setter, and reads the result back through Current(). That configuration is shared by the whole
 * process, so each test creates a ConfigGuard before it publishes.
 */
#include "config/writers.h"

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/config_json.h"
#include "config/parse.h"
#include "config_guard.h"

namespace agent::config {
namespace {

// Returns void because ASSERT_TRUE needs it. A parse failure ends only this helper, so the calling
// test goes on with whatever configuration was published before.
void PublishText(const std::string& text) {
  auto config = ParseConfig(text);
  ASSERT_TRUE(config.has_value()) << config.error();
  Publish(std::make_shared<const GlobalConfig>(std::move(*config)));
}

TEST(Fallbacks, WriteTheFallbackOnlyWhenTheValueIsUnusable) {
  using Field = std::function<int64_t(const GlobalConfig&)>;
  const Field net = [](const GlobalConfig& c) { return c.Interval.Net; };
  const Field agent = [](const GlobalConfig& c) { return c.Interval.Agent; };
  const Field transfer = [](const GlobalConfig& c) { return c.Transfer.Interval; };
  const Field retention = [](const GlobalConfig& c) { return c.Log.Logretention; };
  struct Case {
    const char* file;
    int64_t (*ensure)();
    Field field;
    // Expected both as the return value of ensure and as the field of the snapshot read
    // afterwards: 3599 gives 3600, while 3600 itself is kept.
    int64_t in_effect;
  } cases[] = {
      {R"({"interval":{"net":0}})", EnsureNetInterval, net, 60},
      {R"({"interval":{"net":-5}})", EnsureNetInterval, net, 60},
      {R"({"interval":{"net":1}})", EnsureNetInterval, net, 1},
      {R"({"interval":{"agent":0}})", EnsureAgentInterval, agent, 10},
      {R"({"interval":{"agent":90}})", EnsureAgentInterval, agent, 90},
      {R"({"transfer":{"interval":0}})", EnsureTransferInterval, transfer, 60},
      {R"({"transfer":{"interval":15}})", EnsureTransferInterval, transfer, 15},
      {R"({"log":{"logretention":3599}})", EnsureLogRetention, retention, 3600},
      {R"({"log":{"logretention":3600}})", EnsureLogRetention, retention, 3600},
      {R"({"log":{"logretention":86400}})", EnsureLogRetention, retention, 86400},
      {"{}", EnsureNetInterval, net, 60},
      {"{}", EnsureLogRetention, retention, 3600},
  };
  ConfigGuard guard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    PublishText(c.file);
    EXPECT_EQ(c.ensure(), c.in_effect);
    EXPECT_EQ(c.field(*Current()), c.in_effect);
  }
}

TEST(Fallbacks, AbsentSectionBecomesPresentWithTheValueInEffect) {
  ConfigGuard guard;
  PublishText(R"({"ip":"127.0.0.2"})");
  EnsureTransferInterval();
  // Only the transfer section turns from null into an object. Its interval is 60 and its other
  // fields hold their zero values.
  EXPECT_EQ(ConfigJson(*Current()),
            R"({"ip":"127.0.0.2","zk":"","Plugin":null,"heartbeat":null,)"
            R"("transfer":{"addr":"","ns":"","gray":"","enabled":false,"interval":60,"timeout":0},)"
            R"("interval":null,"log":null,"limit":null,"collector":null,"http":null,"package":null,)"
            R"("resend":null,"token_file":""})");
}

TEST(Setters, ChangeOneFieldAndKeepTheRest) {
  ConfigGuard guard;
  // Transfer.Addr is given here but not set below, so it shows that SetTransferNs leaves its
  // neighbour in the section alone.
  PublishText(R"({"ip":"127.0.0.2","zk":"127.0.0.1:2181","transfer":{"ns":"/old","addr":"127.0.0.1:8433"}})");
  SetIp("127.0.0.3");
  SetZk("127.0.0.1:2182");
  SetTransferNs("/new");
  auto c = Current();
  EXPECT_EQ(c->Ip, "127.0.0.3");
  EXPECT_EQ(c->Zk, "127.0.0.1:2182");
  EXPECT_EQ(c->Transfer.Ns, "/new");
  EXPECT_EQ(c->Transfer.Addr, "127.0.0.1:8433");

  // An empty string is stored too; it does not mean "leave the field as it is".
  SetZk("");
  EXPECT_EQ(Current()->Zk, "");
}

}  // namespace
}  // namespace agent::config
