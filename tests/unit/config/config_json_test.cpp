/*
 * Checks the JSON text that shows a configuration record: the order and spelling of its keys, and
 * how absent sections and lists differ from empty ones. Records come from the default constructor
 * or from fixture files read with ParseConfig, and the text is compared as a whole.
 */
#include "config/config_json.h"

#include <string>

#include <gtest/gtest.h>

#include "config/parse.h"
#include "support/fixture_paths.h"
#include "support/temp_dir.h"

namespace agent::config {
namespace {

using testing::kConfigFixtures;

// A file that does not parse is recorded as a failure and gives an empty record, so the test goes
// on. The message calls error() only when the check fails, as gtest evaluates it just then.
GlobalConfig ParseFixture(const std::string& name) {
  auto config = ParseConfig(testing::ReadFile(kConfigFixtures + name));
  EXPECT_TRUE(config.has_value()) << name << ": " << config.error();
  return config.value_or(GlobalConfig{});
}

// The expected file may end in a newline, which ConfigJson does not write.
std::string WithoutTrailingNewline(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(ConfigJson, EmptyRecordShowsEverySectionAsNull) {
  EXPECT_EQ(ConfigJson(GlobalConfig{}),
            R"({"ip":"","zk":"","Plugin":null,"heartbeat":null,"transfer":null,"interval":null,"log":null,)"
            R"("limit":null,"collector":null,"http":null,"package":null,"resend":null,"token_file":""})");
}

TEST(ConfigJson, SmallFileShowsAbsentSectionsAndListsAsNull) {
  // An empty list that was given stays [], while an absent one is null.
  EXPECT_EQ(ConfigJson(ParseFixture("small.json")),
            R"({"ip":"127.0.0.2","zk":"","Plugin":null,"heartbeat":null,)"
            R"("transfer":{"addr":"","ns":"/tellurix3/transfer","gray":"","enabled":false,"interval":30,"timeout":0},)"
            R"("interval":null,"log":null,"limit":{"cpu_disable":false,"memory_disable":false,"cpu":2,"memory":0},)"
            R"("collector":{"ifaceprefix":[],"diskstats":{"deviceName":{"whitelist":null,"blacklist":["^loop"]}},)"
            R"("filesys":null,"klog_file":""},"http":null,"package":null,"resend":null,"token_file":""})");
}

TEST(ConfigJson, FullFileKeepsEveryKeyInOrder) {
  const std::string expected = WithoutTrailingNewline(testing::ReadFile(kConfigFixtures + "full.expected.json"));
  const std::string shown = ConfigJson(ParseFixture("full.json"));
  EXPECT_EQ(shown, expected);

  // What the route shows reads back into the same record.
  auto again = ParseConfig(shown);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(ConfigJson(*again), shown);
}

}  // namespace
}  // namespace agent::config
