// The configurations the agent ships with (the build tree's and the
// package's example) select what an operator of a mixed fleet expects.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/parse.h"
#include "host/netdev.h"
#include "host/regexp_list.h"
#include "support/temp_dir.h"

namespace agent::config {
namespace {

const char* const kShipped[] = {AGENT_FIXTURES_DIR "/../../etc/cfg.json",
                                AGENT_FIXTURES_DIR "/../../packaging/cfg.example.json"};

GlobalConfig Shipped(const char* path) {
  auto parsed = ParseConfig(testing::ReadFile(path));
  EXPECT_TRUE(parsed.has_value()) << path << ": " << parsed.error();
  return parsed.value_or(GlobalConfig{});
}

// The black list drops the kernel's own trees by whole path components, not
// every mount point that merely begins with their names.
TEST(ShippedConfig, MountPointBlackListDropsWholePathComponents) {
  const std::pair<const char*, bool> cases[] = {
      {"/", true},         {"/proc", false},          {"/proc/sys/fs/binfmt_misc", false},
      {"/sys", false},     {"/sys/fs/cgroup", false}, {"/dev", false},
      {"/dev/shm", false}, {"/snap/core/1", false},   {"/sysdata", true},
      {"/devel", true},    {"/processing", true},     {"/data/proc", true},
  };
  for (const char* path : kShipped) {
    const auto black = Shipped(path).Collector.Filesys.MountPoint.Blacklist.value_or(std::vector<std::string>{});
    host::PatternCache patterns;
    for (const auto& [mount, kept] : cases) {
      EXPECT_EQ(patterns.CheckRegexpList(mount, black, false), kept) << path << ": " << mount;
    }
  }
}

// Physical, bonded, teamed, bridged and InfiniBand interfaces are sampled;
// the per-container ones that come and go all day, and loopback, are not.
TEST(ShippedConfig, InterfacePrefixesCoverAMixedFleet) {
  const std::pair<const char*, bool> cases[] = {
      {"eth0", true},      {"eth0.100", true}, {"ens3", true},      {"eno1", true},     {"enp3s0f1", true},
      {"enx0a1b2c", true}, {"em1", true},      {"bond0", true},     {"team0", true},    {"br0", true},
      {"ib0", true},       {"lo", false},      {"veth1a2b", false}, {"docker0", false}, {"cali12ab", false},
      {"tap0", false},     {"virbr0", false},
  };
  std::string table = "Inter-|   Receive |  Transmit\n face |bytes ... |bytes ...\n";
  for (const auto& [iface, sampled] : cases) table += std::string(iface) + ": 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
  for (const char* path : kShipped) {
    const auto prefixes = Shipped(path).Collector.Ifaceprefix.value_or(std::vector<std::string>{});
    std::vector<std::string> sampled_names;
    for (const auto& record : host::ParseNetDev(table, prefixes)) sampled_names.push_back(record.Iface);
    for (const auto& [iface, sampled] : cases) {
      EXPECT_EQ(std::find(sampled_names.begin(), sampled_names.end(), iface) != sampled_names.end(), sampled)
          << path << ": " << iface;
    }
  }
}

}  // namespace
}  // namespace agent::config
