/*
 * Tests how JSON text becomes a GlobalConfig, or an error text that names the key at fault. The
 * tests of good input use tables of a text and a check on the parsed record, run by RunReadCases;
 * those of bad input compare the error. Together they fix the rules for key spelling, repeated
 * keys, null, number ranges and malformed text.
 */
#include "config/parse.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_json.h"
#include "support/fixture_paths.h"
#include "support/temp_dir.h"

namespace agent::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;

using testing::kConfigFixtures;

// For texts that must parse. On failure it shows the text with the error and returns an empty
// record, so later checks in the test still run.
GlobalConfig MustParse(const std::string& text) {
  auto config = ParseConfig(text);
  EXPECT_TRUE(config.has_value()) << text << "\n" << config.error();
  return config.value_or(GlobalConfig{});
}

TEST(ParseConfig, FullFileFillsEveryField) {
  // The plain numbers in the fixture differ from one another, so a value stored in the wrong field
  // shows up.
  GlobalConfig c = MustParse(testing::ReadFile(kConfigFixtures + "full.json"));

  EXPECT_EQ(c.Ip, "127.0.0.2");
  EXPECT_EQ(c.Zk, "127.0.0.1:2181,127.0.0.1:2182");
  EXPECT_EQ(c.TokenFile, "/etc/agent/token");

  // Present tells a section that was given from one that is absent; the fields alone could not, as
  // both may hold zero values.
  EXPECT_TRUE(c.Plugin.Present);
  EXPECT_EQ(c.Plugin.Dir, "./plugin");
  EXPECT_EQ(c.Plugin.Wget, "http://127.0.0.1:8000/ok");

  EXPECT_TRUE(c.Heartbeat.Present);
  EXPECT_EQ(c.Heartbeat.Addr, "127.0.0.1:6030");
  EXPECT_EQ(c.Heartbeat.Ns, "/tellurix3/heartbeat");
  EXPECT_TRUE(c.Heartbeat.Enabled);
  EXPECT_EQ(c.Heartbeat.Interval, 11);
  EXPECT_EQ(c.Heartbeat.Timeout, 12);
  EXPECT_EQ(c.Heartbeat.AliveInterval, 13);
  EXPECT_EQ(c.Heartbeat.KlogInterval, 14);
  EXPECT_EQ(c.Heartbeat.MonitorItemsInterval, 15);

  EXPECT_TRUE(c.Transfer.Present);
  EXPECT_EQ(c.Transfer.Addr, "127.0.0.1:8433");
  EXPECT_EQ(c.Transfer.Ns, "/tellurix3/transfer");
  EXPECT_EQ(c.Transfer.Gray, "/tellurix3/gray");
  EXPECT_TRUE(c.Transfer.Enabled);
  EXPECT_EQ(c.Transfer.Interval, 21);
  EXPECT_EQ(c.Transfer.Timeout, 22);

  EXPECT_TRUE(c.Interval.Present);
  EXPECT_EQ(c.Interval.Cpu, 31);
  EXPECT_EQ(c.Interval.Net, 32);
  EXPECT_EQ(c.Interval.Mem, 33);
  EXPECT_EQ(c.Interval.Load, 34);
  EXPECT_EQ(c.Interval.Diskio, 35);
  EXPECT_EQ(c.Interval.Agent, 36);

  EXPECT_TRUE(c.Log.Present);
  EXPECT_EQ(c.Log.Logdir, "/var/log/agent");
  EXPECT_EQ(c.Log.Logprefix, "agent_");
  EXPECT_EQ(c.Log.Logsuffix, ".txt");
  EXPECT_EQ(c.Log.Logsize, 41);
  EXPECT_EQ(c.Log.Logtotalsize, 42);
  // The level keeps its upper case: parsing does not normalise it.
  EXPECT_EQ(c.Log.Loglevel, "WARN");
  EXPECT_EQ(c.Log.Logretention, 43);

  EXPECT_TRUE(c.Limit.Present);
  EXPECT_TRUE(c.Limit.CpuDisable);
  EXPECT_TRUE(c.Limit.MemoryDisable);
  EXPECT_DOUBLE_EQ(c.Limit.Cpu, 0.25);
  // The smallest 32-bit value, to show that the whole range is accepted.
  EXPECT_EQ(c.Limit.Memory, INT32_MIN);

  EXPECT_TRUE(c.Collector.Present);
  // Lists are optional so that an absent list and an empty one stay apart.
  EXPECT_THAT(c.Collector.Ifaceprefix, Optional(ElementsAre("eth", "bond")));
  EXPECT_TRUE(c.Collector.Diskstats.Present);
  EXPECT_TRUE(c.Collector.Diskstats.DeviceName.Present);
  EXPECT_THAT(c.Collector.Diskstats.DeviceName.Whitelist, Optional(ElementsAre("^sd")));
  EXPECT_THAT(c.Collector.Diskstats.DeviceName.Blacklist, Optional(ElementsAre("^loop", "^ram")));
  EXPECT_TRUE(c.Collector.Filesys.Present);
  // Given in the file as an empty list, so the optional holds a list without elements.
  EXPECT_THAT(c.Collector.Filesys.FileSystem.Whitelist, Optional(ElementsAre()));
  EXPECT_THAT(c.Collector.Filesys.FileSystem.Blacklist, Optional(ElementsAre("tmpfs")));
  EXPECT_THAT(c.Collector.Filesys.MountDevice.Whitelist, Optional(ElementsAre("^/dev/")));
  EXPECT_THAT(c.Collector.Filesys.MountDevice.Blacklist, Optional(ElementsAre()));
  EXPECT_THAT(c.Collector.Filesys.MountPoint.Whitelist, Optional(ElementsAre("^/$")));
  EXPECT_THAT(c.Collector.Filesys.MountPoint.Blacklist, Optional(ElementsAre("^/proc")));
  EXPECT_EQ(c.Collector.KlogFile, "/var/log/kern.log");

  EXPECT_TRUE(c.Http.Present);
  EXPECT_TRUE(c.Http.Enabled);
  EXPECT_EQ(c.Http.ListenPort, INT64_MAX);

  EXPECT_TRUE(c.Package.Present);
  EXPECT_EQ(c.Package.Size, 51);
  EXPECT_EQ(c.Package.Frequency, 52);
  EXPECT_EQ(c.Package.Queuelen, 53);

  EXPECT_TRUE(c.Resender.Present);
  EXPECT_TRUE(c.Resender.Enabled);
  EXPECT_EQ(c.Resender.Splittime, 61);
  // A negative number is accepted here: the parser checks type and range, not whether the value
  // makes sense.
  EXPECT_EQ(c.Resender.Retentiontime, -62);
  EXPECT_EQ(c.Resender.Datadir, "data/resend");
  EXPECT_EQ(c.Resender.Datadirgray, "data/resendgray");
}

// Each text is read and then checked through one field.
struct ReadCase {
  const char* text;
  // Gets the parsed record and makes its own expectations on it.
  std::function<void(const GlobalConfig&)> check;
};

void RunReadCases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    // The checks sit in lambdas far from the loop, so a failure would not say which text it
    // belongs to without this trace.
    SCOPED_TRACE(c.text);
    c.check(MustParse(c.text));
  }
}

TEST(ParseConfig, MatchesKeysWithoutLetterCase) {
  auto transfer_ns = [](const GlobalConfig& c) {
    EXPECT_TRUE(c.Transfer.Present);
    EXPECT_EQ(c.Transfer.Ns, "/t");
  };
  auto plugin_dir = [](const GlobalConfig& c) {
    // Checked through the JSON output, which shows the section as "Plugin" and its key as "dir"
    // however the input spelled them.
    EXPECT_THAT(ConfigJson(c), HasSubstr(R"("Plugin":{"dir":"d","wget":""})"));
  };
  auto device_blacklist = [](const GlobalConfig& c) {
    EXPECT_THAT(c.Collector.Diskstats.DeviceName.Blacklist, Optional(ElementsAre("^loop")));
  };
  // Letter case is ignored at each level of nesting, not just for the top sections.
  RunReadCases({
      {R"({"transfer":{"ns":"/t"}})", transfer_ns},
      {R"({"Transfer":{"Ns":"/t"}})", transfer_ns},
      {R"({"TRANSFER":{"NS":"/t"}})", transfer_ns},
      {R"({"plugin":{"dir":"d"}})", plugin_dir},
      {R"({"Plugin":{"dir":"d"}})", plugin_dir},
      {R"({"PLUGIN":{"DIR":"d"}})", plugin_dir},
      {R"({"collector":{"diskstats":{"devicename":{"blacklist":["^loop"]}}}})", device_blacklist},
      {R"({"COLLECTOR":{"DiskStats":{"DEVICENAME":{"BlackList":["^loop"]}}}})", device_blacklist},
      {R"({"http":{"LISTEN_PORT":8080}})", [](const GlobalConfig& c) { EXPECT_EQ(c.Http.ListenPort, 8080); }},
      {R"({"Token_File":"/t"})", [](const GlobalConfig& c) { EXPECT_EQ(c.TokenFile, "/t"); }},
  });
}

TEST(ParseConfig, LastSpellingOfAKeyWins) {
  // Repeated keys are applied in the order of the text. A scalar takes the last value and a list
  // is replaced, not extended: ["a","b"] followed by ["c"] leaves just "c".
  RunReadCases({
      {R"({"ip":"a","IP":"b"})", [](const GlobalConfig& c) { EXPECT_EQ(c.Ip, "b"); }},
      {R"({"ip":"a","IP":"b","ip":"c"})", [](const GlobalConfig& c) { EXPECT_EQ(c.Ip, "c"); }},
      // Two spellings of a section fill one section, key by key.
      {R"({"transfer":{"ns":"a","addr":"x"},"Transfer":{"ns":"b"}})",
       [](const GlobalConfig& c) {
         // Both sections fill the same record: "ns" goes from "a" to "b", while "addr" keeps the
         // "x" that the second one does not mention.
         EXPECT_EQ(c.Transfer.Ns, "b");
         EXPECT_EQ(c.Transfer.Addr, "x");
       }},
      {R"({"transfer":{"ns":"a"},"TRANSFER":null})",
       [](const GlobalConfig& c) {
         // Null for a whole section clears what an earlier spelling has filled, unlike null for a
         // scalar, which changes nothing.
         EXPECT_FALSE(c.Transfer.Present);
         EXPECT_EQ(c.Transfer.Ns, "");
       }},
      {R"({"collector":{"ifaceprefix":["a","b"],"IfacePrefix":["c"]}})",
       [](const GlobalConfig& c) { EXPECT_THAT(c.Collector.Ifaceprefix, Optional(ElementsAre("c"))); }},
  });
}

TEST(ParseConfig, NullAndAbsentKeysLeaveZeroValues) {
  // Null is accepted for scalars, lists, sections and the document itself. A null inside a list
  // still takes its place there as an empty string, so the positions of the other elements do not
  // move. Unknown keys are skipped together with whatever is nested in them.
  RunReadCases({
      {"{}",
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.Ip, "");
         EXPECT_FALSE(c.Transfer.Present);
         EXPECT_FALSE(c.Collector.Ifaceprefix.has_value());
       }},
      {"null", [](const GlobalConfig& c) { EXPECT_FALSE(c.Http.Present); }},
      {R"({"ip":null,"http":{"listen_port":null,"enabled":null}})",
       [](const GlobalConfig& c) {
         EXPECT_EQ(c.Ip, "");
         // The section counts as given although its keys are null.
         EXPECT_TRUE(c.Http.Present);
         EXPECT_EQ(c.Http.ListenPort, 0);
         EXPECT_FALSE(c.Http.Enabled);
       }},
      // null does not undo an earlier spelling of a scalar.
      {R"({"ip":"a","Ip":null})", [](const GlobalConfig& c) { EXPECT_EQ(c.Ip, "a"); }},
      {R"({"collector":{"ifaceprefix":null,"filesys":{}}})",
       [](const GlobalConfig& c) {
         EXPECT_TRUE(c.Collector.Present);
         // A null list reads like an absent one, not like an empty one.
         EXPECT_FALSE(c.Collector.Ifaceprefix.has_value());
         // An empty object is enough to make a section present, but not the sections inside it.
         EXPECT_TRUE(c.Collector.Filesys.Present);
         EXPECT_FALSE(c.Collector.Filesys.MountPoint.Present);
       }},
      {R"({"collector":{"ifaceprefix":["eth",null]}})",
       [](const GlobalConfig& c) { EXPECT_THAT(c.Collector.Ifaceprefix, Optional(ElementsAre("eth", ""))); }},
      {R"({"unknown":{"deep":[1,{"x":null}]},"http":{"extra":"yes","listen_port":1}})",
       [](const GlobalConfig& c) { EXPECT_EQ(c.Http.ListenPort, 1); }},
  });
}

// Like the kernel-log rules, the monitored items are fetched only when the
// configuration asks for them (the shipped file does, every 300 seconds).
TEST(ParseConfig, MonitorItemsIntervalIsOffUnlessGiven) {
  // An absent section, a section without the key and a null value all give 0, so no default is
  // filled in for a heartbeat section that leaves the key out.
  RunReadCases({
      {"{}", [](const GlobalConfig& c) { EXPECT_EQ(c.Heartbeat.MonitorItemsInterval, 0); }},
      {R"({"heartbeat":{"timeout":5}})", [](const GlobalConfig& c) { EXPECT_EQ(c.Heartbeat.MonitorItemsInterval, 0); }},
      {R"({"heartbeat":{"monitor_items_interval":null}})",
       [](const GlobalConfig& c) { EXPECT_EQ(c.Heartbeat.MonitorItemsInterval, 0); }},
      {R"({"heartbeat":{"monitor_items_interval":300}})",
       [](const GlobalConfig& c) { EXPECT_EQ(c.Heartbeat.MonitorItemsInterval, 300); }},
  });
}

TEST(ParseConfig, AcceptsNumbersAtTheEdgesOfTheirType) {
  // One step beyond the 32-bit limits is refused in the next test. A floating-point field takes
  // whole numbers and exponents as well: 1.5e2 reads as 150.
  RunReadCases({
      {R"({"limit":{"memory":2147483647}})", [](const GlobalConfig& c) { EXPECT_EQ(c.Limit.Memory, INT32_MAX); }},
      {R"({"limit":{"memory":-2147483648}})", [](const GlobalConfig& c) { EXPECT_EQ(c.Limit.Memory, INT32_MIN); }},
      {R"({"package":{"size":-9223372036854775808}})",
       [](const GlobalConfig& c) { EXPECT_EQ(c.Package.Size, INT64_MIN); }},
      {R"({"limit":{"cpu":2}})", [](const GlobalConfig& c) { EXPECT_DOUBLE_EQ(c.Limit.Cpu, 2); }},
      {R"({"limit":{"cpu":1.5e2}})", [](const GlobalConfig& c) { EXPECT_DOUBLE_EQ(c.Limit.Cpu, 150); }},
  });
}

TEST(ParseConfig, WrongTypesAndUnfitNumbersFailNamingTheKey) {
  // Integer fields go by how a number is written, not just by its value: 8080.0 and 1e2 are
  // refused although both are whole. The message quotes the number when it does not fit its
  // numeric field, and just the kind of value when the type is wrong. Keys are named in their
  // standard spelling, so "PLUGIN" and "Dir" are reported as Plugin.dir. List elements carry an
  // index from 0, and an error at the top level names no field.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"http":{"listen_port":"8080"}})", "json: cannot unmarshal string into field http.listen_port of type int64"},
      {R"({"http":{"listen_port":80.5}})",
       "json: cannot unmarshal number 80.5 into field http.listen_port of type int64"},
      {R"({"http":{"listen_port":8080.0}})",
       "json: cannot unmarshal number 8080.0 into field http.listen_port of type int64"},
      {R"({"interval":{"cpu":1e2}})", "json: cannot unmarshal number 1e2 into field interval.cpu of type int64"},
      {R"({"package":{"size":9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into field package.size of type int64"},
      {R"({"limit":{"memory":2147483648}})",
       "json: cannot unmarshal number 2147483648 into field limit.memory of type int32"},
      {R"({"limit":{"memory":-2147483649}})",
       "json: cannot unmarshal number -2147483649 into field limit.memory of type int32"},
      {R"({"limit":{"cpu":"0.5"}})", "json: cannot unmarshal string into field limit.cpu of type float64"},
      {R"({"http":{"enabled":1}})", "json: cannot unmarshal number into field http.enabled of type bool"},
      {R"({"ip":7})", "json: cannot unmarshal number into field ip of type string"},
      {R"({"PLUGIN":{"Dir":[]}})", "json: cannot unmarshal array into field Plugin.dir of type string"},
      {R"({"transfer":"x"})", "json: cannot unmarshal string into field transfer of type TransferConfig"},
      {R"({"collector":{"ifaceprefix":"eth"}})",
       "json: cannot unmarshal string into field collector.ifaceprefix of type []string"},
      {R"({"collector":{"ifaceprefix":["eth",1]}})",
       "json: cannot unmarshal number into field collector.ifaceprefix[1] of type string"},
      {R"({"collector":{"filesys":{"mountPoint":{"blacklist":[true]}}}})",
       "json: cannot unmarshal bool into field collector.filesys.mountPoint.blacklist[0] of type string"},
      {R"({"collector":{"diskstats":{"deviceName":[]}}})",
       "json: cannot unmarshal array into field collector.diskstats.deviceName of type BlackWhiteList"},
      {"[]", "json: cannot unmarshal array into value of type GlobalConfig"},
      {R"("cfg")", "json: cannot unmarshal string into value of type GlobalConfig"},
  };
  for (const auto& c : cases) {
    auto config = ParseConfig(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    // The exact text counts, because it goes into the line that is logged when a file can't be
    // loaded.
    EXPECT_EQ(config.error(), c.error) << c.text;
  }
}

TEST(ParseConfig, MalformedJsonFails) {
  // Deep nesting that is never closed must come back as an error and not exhaust the stack.
  const std::string deep(5000, '[');
  // Among these are an empty text, a comma before the closing brace, a second value after the
  // first, single quotes and a missing brace. 1e400 is well-formed but too large for a double, so
  // it fails here and not as a type error.
  const char* cases[] = {
      "",
      R"({"ip":"a",})",
      R"({"ip":"a"} {})",
      R"({"ip":'a'})",
      R"({"ip":"a")",
      R"({"limit":{"cpu":1e400}})",
      "{\"ip\":\"a\"\n\"zk\":\"b\"}",
      deep.c_str(),
  };
  for (const char* text : cases) {
    auto config = ParseConfig(text);
    ASSERT_FALSE(config.has_value()) << text;
    // Errors of the JSON library start with a tag in square brackets, which must have been
    // removed.
    EXPECT_THAT(config.error(), Not(StartsWith("["))) << "library tag left in: " << config.error();
    EXPECT_FALSE(config.error().empty()) << text;
  }
  EXPECT_THAT(ParseConfig("{\"ip\":\"a\"\n\"zk\":\"b\"}").error(), HasSubstr("line 2"));
}

}  // namespace
}  // namespace agent::config
