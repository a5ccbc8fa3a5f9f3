/*
 * Checks the metric table and the overview text made from it. The first test parses the JSON and
 * compares its layout, the second looks at the listed entries, and the third goes through the
 * whole table, unlisted metrics included. The fixed totals make adding or removing a metric fail
 * here until the numbers are updated.
 */
#include "metrics/catalogue.h"

#include <regex>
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
  // Parsed as ordered_json, which keeps the order of the text; the plain json type would sort the
  // keys itself and hide a wrong order.
  for (const auto& [key, _] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "disk", "io", "kernel_log", "load", "memory", "net", "process",
                                            "self_monitor", "socket"}));

  struct Want {
    const char* kind;
    size_t entries;  // 0: written as null
  } wants[] = {{"cpu", 14}, {"disk", 9},   {"io", 8},     {"load", 3},       {"process", 10},
               {"net", 0},  {"memory", 0}, {"socket", 0}, {"kernel_log", 0}, {"self_monitor", 0}};
  for (const auto& w : wants) {
    // at() throws when a kind is missing, so an empty kind must be written as null and not left
    // out.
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
      // Compares the order of the fields as well as their names.
      EXPECT_EQ(fields, (std::vector<std::string>{"Name", "NameCHN", "Annotation"}));
    }
  }

  // Chinese texts go out as UTF-8, not escaped.
  EXPECT_TRUE(text.starts_with(
      R"({"cpu":[{"Name":"sys.host.cpu.usage","NameCHN":"cpu使用率","Annotation":"cpu usage percent"},)"))
      << text.substr(0, 200);
  // Reading by position also fixes the order of entries inside a kind.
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
  // The sum of the non-empty kinds above: 14 + 9 + 8 + 3 + 10 = 44.
  EXPECT_EQ(names.size(), 44u);
  EXPECT_FALSE(names.contains(ProcCountUsedPercent.Name));
  EXPECT_FALSE(names.contains(ProcTotalCount.Name));
  EXPECT_EQ(ProcTotalCount.Name, "sys.host.process.count");
}

// The table is the one place metrics are declared: a wire name or a gauge
// family declared twice, a gauge name Prometheus refuses, or a listed entry
// of an unknown kind would only show once the agent runs.
TEST(MetricTable, WireAndGaugeNamesAreUniqueAndValidAndKindsKnown) {
  const std::set<std::string_view> kinds = {CPU, DISK, IO, LOAD, NET, MEM, SOCKET, PROC, KLOG, SELF};
  // Letters, digits, underscores and colons, with no digit in first place; regex_match has to
  // cover the whole name.
  const std::regex gauge_name("[a-zA-Z_:][a-zA-Z0-9_:]*");
  std::set<std::string_view> wire, gauges;
  for (const Metric* m : Metrics()) {
    EXPECT_TRUE(wire.insert(m->Name).second) << "duplicate " << m->Name;
    EXPECT_TRUE(m->Name.starts_with("sys.host.")) << m->Name;
    // An empty Kind marks a metric kept out of the overview, so it may lack the two texts.
    if (!m->Kind.empty()) {
      EXPECT_TRUE(kinds.contains(m->Kind)) << m->Name;
      EXPECT_FALSE(m->NameCHN.empty() || m->Annotation.empty()) << m->Name << " is listed without its texts";
    }
    // Metrics without a gauge skip the gauge checks; otherwise their empty names would count as
    // duplicates. This is why 86 wire names go with 35 gauges.
    if (m->Gauge.Name.empty()) continue;
    EXPECT_TRUE(gauges.insert(m->Gauge.Name).second) << "duplicate gauge " << m->Gauge.Name;
    EXPECT_TRUE(std::regex_match(std::string(m->Gauge.Name), gauge_name)) << m->Gauge.Name;
  }
  EXPECT_EQ(wire.size(), 86u);
  EXPECT_EQ(gauges.size(), 35u);
}

}  // namespace
}  // namespace agent::metrics
