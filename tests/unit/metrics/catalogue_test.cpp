#include "metrics/catalogue.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::metrics {
namespace {

using Json = nlohmann::ordered_json;

TEST(MetricOverview, JsonListsEveryKindInByteOrderWithNullForEmptyKinds) {
  const std::string text = MetricOverviewText();
  const Json doc = Json::parse(text);

  std::vector<std::string> keys;
  for (const auto& [key, _] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory", "net", "process",
                                            "self_monitor", "socket"}));

  struct Want {
    const char* kind;
    size_t entries;  // 0: written as null
  } wants[] = {{"cpu", 14}, {"disk", 9},   {"io", 8},     {"load", 3},       {"process", 10},
               {"net", 0},  {"memory", 0}, {"socket", 0}, {"kernel_log", 0}, {"self_monitor", 0}};
  for (const auto& w : wants) {
    const auto& list = doc.at(w.kind);
    if (w.entries == 0) {
      EXPECT_TRUE(list.is_null()) << w.kind;
      continue;
    }
    ASSERT_TRUE(list.is_array()) << w.kind;
    EXPECT_EQ(list.size(), w.entries) << w.kind;
    for (const auto& entry : list) {
      std::vector<std::string> fields;
      for (const auto& [key, value] : entry.items()) {
        fields.push_back(key);
        EXPECT_FALSE(value.get<std::string>().empty()) << w.kind << " " << key;
      }
      EXPECT_EQ(fields, (std::vector<std::string>{"Name", "NameCHN", "Annotation"}));
    }
  }

  // Chinese texts go out as UTF-8, not escaped.
  EXPECT_TRUE(text.starts_with(
      R"({"cpu":[{"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率","Annotation":"cpu usage percent"},)"))
      << text.substr(0, 200);
  EXPECT_EQ(doc["io"][4]["Name"], "sys.host.disk.io.await");
  EXPECT_EQ(doc["process"][9]["Name"], "sys.host.process.count.status.z");
}

TEST(MetricOverview, NamesAreUniqueAndTheTwoProcessCountsStayUnlisted) {
  std::set<std::string_view> names;
  for (const auto& [kind, entries] : MetricOverview()) {
    for (const auto& m : entries) {
      EXPECT_TRUE(names.insert(m.Name).second) << "duplicate " << m.Name;
      EXPECT_TRUE(m.Name.starts_with("sys.host.")) << m.Name;
    }
  }
  EXPECT_EQ(names.size(), 44u);
  EXPECT_FALSE(names.contains(ProcCountUsedPercent.Name));
  EXPECT_FALSE(names.contains(ProcTotalCount.Name));
  EXPECT_EQ(ProcTotalCount.Name, "sys.host.process.count");
}

}  // namespace
}  // namespace agent::metrics
