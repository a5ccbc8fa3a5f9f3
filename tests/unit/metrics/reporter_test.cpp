/*
 * Checks that one Add on a Reporter subject feeds two outputs: a value appended to the caller's
 * MetricValues, rounded to one decimal, and, where the metric has one, a gauge in the registry at
 * full precision. Wire reads the first output, Exposition and GaugeValue the second. The tests
 * also pin down when a series appears, how a subject can be kept to one output, and how Forget
 * drops series.
 */
#include "metrics/reporter.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include "metrics/registry.h"

namespace agent::metrics {
namespace {

struct Sent {
  std::string metric, tags;
  double value;
  bool operator==(const Sent&) const = default;
};

std::vector<Sent> Wire(const MetricValues& values) {
  std::vector<Sent> out;
  for (const auto& v : values) out.push_back({v.metric(), v.tags(), v.value()});
  return out;
}

std::string Exposition(const GaugeRegistry& registry) {
  return prometheus::TextSerializer().Serialize(registry.registry()->Collect());
}

// Add on a prometheus family returns the series that already has these labels, or creates one at
// 0. A gauge that was never set would therefore read as 0 here, which is why tests for absence
// search the exposition or call Has.
double GaugeValue(const GaugeRegistry& registry, const Metric& metric,
                  const std::map<std::string, std::string>& labels) {
  return registry.FamilyOf(metric).Add(labels).Value();
}

TEST(Reporter, OneAddFillsTheWireAtOneDecimalAndTheGaugeInFull) {
  GaugeRegistry registry;
  Reporter reporter(registry);
  MetricValues values;
  {
    auto fs = reporter.Of(values, {{"device", "/dev/sda1"}, {"mount", "/"}});
    fs.Add(DiskUsedPercent, 55.5555);
    fs.Add(DiskFsReadOnly, 1);  // no gauge
  }
  {
    auto disk = reporter.Of(values, {{"device", "sda"}});
    // The wire gets the second argument, rounded to 2.3, and the gauge gets the 9.
    disk.Add(DiskIoReadReq, 2.26, 9);  // a gauge value of its own
  }
  reporter.Of(values).Add(LoadAvg1Min, 0.52);

  const std::vector<Sent> want = {{"sys.host.disk.df.used.percent", "device=/dev/sda1,mount=/", 55.6},
                                  {"sys.host.disk.fs.ro", "device=/dev/sda1,mount=/", 1},
                                  {"sys.host.disk.io.read.requests", "device=sda", 2.3},
                                  {"sys.host.loadavg1min", "", 0.5}};
  EXPECT_EQ(Wire(values), want);
  EXPECT_EQ(GaugeValue(registry, DiskUsedPercent, {{"device", "/dev/sda1"}, {"mount", "/"}}), 55.5555);
  EXPECT_EQ(GaugeValue(registry, DiskIoReadReq, {{"device", "sda"}}), 9);
  EXPECT_EQ(GaugeValue(registry, LoadAvg1Min, {}), 0.52);
}

TEST(Reporter, GaugesAppearWhenFirstSetExceptThoseShownFromTheStart) {
  GaugeRegistry registry;
  const std::string before = Exposition(registry);
  // The newline in the pattern makes it cover the whole number, so a value of 0.5 would not pass
  // for 0.
  EXPECT_NE(before.find("sys_host_loadavg1min 0\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("sys_host_memory_used"), std::string::npos) << before;
  EXPECT_EQ(before.find("sys_host_cpu_usage"), std::string::npos) << before;

  Reporter reporter(registry);
  MetricValues values;
  reporter.Of(values).Add(MemUsed, 1024);
  const std::string after = Exposition(registry);
  EXPECT_NE(after.find("sys_host_memory_used 1024\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("sys_host_memory_free"), std::string::npos) << after;
}

TEST(Reporter, AWireOnlySubjectSetsNoGaugeAndSetGaugeSendsNothing) {
  GaugeRegistry registry;
  Reporter reporter(registry);
  MetricValues values;
  // The false argument keeps this subject off the gauges, while its value still reaches the wire.
  reporter.Of(values, {{"device", "/dev/sdb1"}, {"mount", "/srv"}}, false).Add(DiskFree, 4096);
  // The gauge keeps 0.25 as given; on the wire it would have been rounded to 0.2.
  reporter.Of(values, {{"iface", "tapvent0"}}).SetGauge(NetInPercent, 0.25);

  EXPECT_EQ(Wire(values), (std::vector<Sent>{{"sys.host.disk.df.free", "device=/dev/sdb1,mount=/srv", 4096}}));
  const std::string exposition = Exposition(registry);
  EXPECT_EQ(exposition.find("sys_host_disk_df_free"), std::string::npos) << exposition;
  EXPECT_NE(exposition.find("sys_host_net_in_percent{iface=\"tapvent0\"} 0.25\n"), std::string::npos) << exposition;
}

TEST(Reporter, ForgetRemovesTheSeriesOfGoneSubjectsOnly) {
  GaugeRegistry registry;
  Reporter reporter(registry);
  MetricValues values;
  for (const char* iface : {"eth0", "veth1"}) {
    auto link = reporter.Of(values, {{"iface", iface}});
    link.Add(NetInBytes, 100);
    link.Add(NetOutBytes, 200);
  }
  // at() throws for labels without iface, so this also relies on Forget not offering the
  // label-free gauges that the registry shows from the start.
  reporter.Forget([](const auto& labels) { return labels.at("iface") == "veth1"; });
  EXPECT_TRUE(registry.FamilyOf(NetInBytes).Has({{"iface", "eth0"}}));
  EXPECT_FALSE(registry.FamilyOf(NetInBytes).Has({{"iface", "veth1"}}));
  // One Forget call has to clear the subject from both families it was added to.
  EXPECT_FALSE(registry.FamilyOf(NetOutBytes).Has({{"iface", "veth1"}}));

  // A subject that comes back gets fresh series.
  reporter.Of(values, {{"iface", "veth1"}}).Add(NetInBytes, 7);
  EXPECT_EQ(GaugeValue(registry, NetInBytes, {{"iface", "veth1"}}), 7);
}

}  // namespace
}  // namespace agent::metrics
