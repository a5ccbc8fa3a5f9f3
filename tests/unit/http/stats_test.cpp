/*
 * Checks the two steps behind the stats report apart from each other. The first test fills a
 * StatsInputs by hand and looks at the grouped JSON that StatsJson makes of it. The second lets
 * ReadOwnProcess turn fixture directories into memory, CPU, thread and start-time figures. Both
 * also cover absent figures, which the JSON omits instead of writing a placeholder.
 */
#include "http/stats.h"

#include <regex>

#include <gtest/gtest.h>

#include "http/own_process.h"

namespace agent::http {
namespace {

std::string Stat(const std::string& name) { return "tellurix3." + name + std::string(kStatSuffix); }

TEST(Stats, EightGroupsWithTheirStatistics) {
  StatsInputs in;
  in.built_in_num = 100;
  in.transfer_success = 130;
  in.transfer_pool.nums = {{"127.0.0.1:1", 0}, {"127.0.0.1:2", 1}};
  // The first connection has a number but no time, so it must show up in one object and be missing
  // from the other.
  in.transfer_pool.times = {{"127.0.0.1:2", {"2024-03-05 14:07:09"}}};
  in.own = {.mem_mib = 12, .cpu_percent = 123.456, .threads = 0, .start_time = "2024-03-05T14:07:09+08:00"};
  const auto out = StatsJson(in);

  std::vector<std::string> groups;
  for (const auto& [group, stats] : out.items()) groups.push_back(group);
  EXPECT_EQ(groups, (std::vector<std::string>{"buildin", "data", "hbsconninfo", "plugin", "proc", "thirdpart",
                                              "transfer", "transferconninfo"}));
  EXPECT_EQ(out["buildin"].size(), 3u);
  EXPECT_EQ(out["data"].size(), 7u);
  EXPECT_EQ(out["thirdpart"].size(), 10u);
  EXPECT_EQ(out["proc"].size(), 5u);
  EXPECT_EQ(out["data"][Stat("collect.total.data")], 100);
  // 100 against 130 gives 30, where a plain subtraction would give -30.
  EXPECT_EQ(out["data"][Stat("collect.failed.data")], 30.0) << "an absolute difference";
  EXPECT_EQ(out["proc"][Stat("collect.cpuPercent")], 123.46);
  EXPECT_EQ(out["proc"][Stat("collect.threadNum")], 1) << "never less than 1";
  EXPECT_EQ(out["plugin"][Stat("collect.plugin.failed.num")], nlohmann::ordered_json::object());
  EXPECT_EQ(out["transferconninfo"][Stat("current.grpc.transfer.connections.num")].dump(),
            R"({"127.0.0.1:1":0,"127.0.0.1:2":1})");
  EXPECT_FALSE(out["transferconninfo"][Stat("current.grpc.transfer.connections.time")].contains("127.0.0.1:1"));

  // Keys in byte order within a group; figures that failed are left out.
  in.own = {};
  const auto bare = StatsJson(in);
  std::vector<std::string> proc;
  for (const auto& [name, value] : bare["proc"].items()) proc.push_back(name);
  EXPECT_EQ(proc, (std::vector<std::string>{Stat("collect.LastUploadTime"), Stat("collect.threadNum")}));
}

TEST(ReadOwnProcess, ReadsFiguresFromTheProcessDirectory) {
  const std::string fixtures = std::string(AGENT_FIXTURES_DIR) + "/own_process/";
  // 12.34 s of CPU over the 10 s since the process started, 5 s after boot.
  const double now = 1700000000 + 5 + 10;
  // 12.34 s / 10 s = 1.234, reported as 123.4 percent: the figure may pass 100 when more than one
  // core is busy.
  const auto own = ReadOwnProcess(fixtures + "normal", now, 100, 4096);
  EXPECT_EQ(own.mem_mib, 10);
  ASSERT_TRUE(own.cpu_percent);
  EXPECT_NEAR(*own.cpu_percent, 123.4, 1e-9);
  EXPECT_EQ(own.threads, 7);
  // The expected text comes from the same formatter, so the check holds in whatever time zone the
  // test runs.
  EXPECT_EQ(own.start_time, LocalRfc3339(1700000005));

  // Without the boot time neither age nor start can be worked out, yet memory is still reported.
  const auto no_boot = ReadOwnProcess(fixtures + "no_btime", now, 100, 4096);
  EXPECT_EQ(no_boot.mem_mib, 10);
  EXPECT_FALSE(no_boot.cpu_percent);
  EXPECT_FALSE(no_boot.start_time);

  const auto missing = ReadOwnProcess(fixtures + "absent", now, 100, 4096);
  EXPECT_FALSE(missing.mem_mib);
  EXPECT_EQ(missing.threads, 1);

  EXPECT_TRUE(std::regex_match(LocalRfc3339(1700000005), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

}  // namespace
}  // namespace agent::http
