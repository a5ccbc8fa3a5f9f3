// Runs the built agent with short periods against the backend stand-in and
// checks that this machine's file systems, disks and interfaces are
// reported: df values for the mount holding the test's own directory, disk
// I/O values for a device that has been read, and network values for lo
// after traffic the test makes on loopback.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "backend_sim.h"
#include "host/filesystem.h"
#include "support/agent_config.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// The mount point (as /proc/mounts writes it) and device of the longest
// mount point that holds `path`.
std::pair<std::string, std::string> MountOf(const std::string& path) {
  std::istringstream lines(ReadFile("/proc/mounts"));
  std::string best_point, best_device;
  std::size_t best = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string device, point;
    words >> device >> point;
    const std::string decoded = host::DecodeMountEscapes(point);
    const bool holds = decoded == "/" || path == decoded || path.starts_with(decoded + "/");
    if (holds && decoded.size() >= best) {
      best = decoded.size();
      best_point = point;
      best_device = device;
    }
  }
  return {best_point, best_device};
}

// A device of /proc/diskstats that has been read, "" when there is none.
std::string ReadDevice() {
  std::istringstream lines(ReadFile("/proc/diskstats"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string major, minor, device, reads;
    words >> major >> minor >> device >> reads;
    if (!reads.empty() && reads != "0") return device;
  }
  return "";
}

// Connects to `port` on 127.0.0.1 and writes a few KiB.
void LoopbackTraffic(int port) {
  const base::UniqueFd fd = ConnectLoopback(port);
  if (!fd.valid()) return;
  const std::string junk(4096, 'x');
  (void)!::write(fd.get(), junk.data(), junk.size());
}

TEST(HostCollectors, ThisMachinesMountsDisksAndLoopbackReachTheBackend) {
  TempDir dir;
  sim::BackendSim backend;
  const auto [mount_point, mount_device] = MountOf(std::filesystem::canonical(dir.path()).string());
  ASSERT_FALSE(mount_point.empty());
  const std::string device = ReadDevice();

  auto config = BaseAgentConfig(dir);
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["transfer"]["interval"] = 1;
  config["interval"]["diskio"] = 1;
  config["interval"]["net"] = 1;
  config["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 10000}};
  config["collector"] = {
      {"ifaceprefix", nlohmann::json::array()},
      {"diskstats",
       {{"deviceName",
         {{"whitelist", {"^" + RE2::QuoteMeta(device.empty() ? "no device" : device) + "$"}},
          {"blacklist", nlohmann::json::array()}}}}},
      {"filesys",
       {{"fileSystem", {{"whitelist", nlohmann::json::array()}, {"blacklist", nlohmann::json::array()}}},
        {"mountDevice", {{"whitelist", nlohmann::json::array()}, {"blacklist", nlohmann::json::array()}}},
        {"mountPoint",
         {{"whitelist", {"^" + RE2::QuoteMeta(mount_point) + "$"}}, {"blacklist", nlohmann::json::array()}}}}},
  };
  Process agent({AgentBinary(), "-c", WriteAgentConfig(dir, config)});

  const std::string df_tags = "device=" + mount_device + ",mount=" + mount_point;
  const std::string io_tags = "device=" + device;
  auto seen = [&] {
    std::map<std::string, std::set<std::string>> by_tags;  // tags -> metrics
    for (const auto& request : backend.UpdateRequests()) {
      for (const auto& v : request.metricvalues()) by_tags[v.tags()].insert(v.metric());
    }
    return by_tags;
  };
  const bool reported = WaitUntil(
      [&] {
        LoopbackTraffic(backend.port());
        const auto by_tags = seen();
        auto has = [&](const std::string& tags, const char* metric) {
          const auto it = by_tags.find(tags);
          return it != by_tags.end() && it->second.contains(metric);
        };
        return has(df_tags, "sys.host.disk.df.used.percent") && has("iface=lo", "sys.host.net.in.bytes") &&
               (device.empty() || has(io_tags, "sys.host.disk.io.util"));
      },
      60s);
  agent.Signal(SIGTERM);
  agent.Wait();
  ASSERT_TRUE(reported) << agent.Err();

  const auto by_tags = seen();
  EXPECT_EQ(by_tags.at(df_tags).size(), 9u) << "a disk file system has inodes";
  EXPECT_EQ(by_tags.at("iface=lo").size(), 12u);
  if (!device.empty()) {
    EXPECT_EQ(by_tags.at(io_tags).size(), 8u);
  }
  // Only the mount that the lists select.
  for (const auto& [tags, metrics] : by_tags) {
    if (tags.find(",mount=") != std::string::npos) {
      EXPECT_EQ(tags, df_tags);
    }
  }
}

// The packaged unit's sandbox remounts the system read-only in the agent's
// own mount namespace. The agent reports the host's flags all the same: run
// it the same way (its directory kept writable, as ReadWritePaths does) and
// "/" must read as writable, as the host's table says.
TEST(HostCollectors, InASandboxThatRemountsTheSystemReadOnlyTheHostsFlagsAreReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const auto [root_point, root_device] = MountOf("/");
  ASSERT_EQ(root_point, "/");
  if (ReadFile("/proc/1/mounts").find(root_device + " / ") == std::string::npos ||
      ReadFile("/proc/1/mounts").find(root_device + " / ext4 ro") != std::string::npos) {
    GTEST_SKIP() << "this host's own / is not a writable mount of process 1";
  }
  TempDir dir;
  sim::BackendSim backend;
  auto config = BaseAgentConfig(dir);
  config["transfer"]["addr"] = backend.address();
  config["transfer"]["enabled"] = true;
  config["transfer"]["interval"] = 1;
  config["package"] = {{"size", 1000}, {"frequency", 1}, {"queuelen", 10000}};
  config["collector"]["filesys"] = {
      {"fileSystem", {{"whitelist", nlohmann::json::array()}, {"blacklist", nlohmann::json::array()}}},
      {"mountDevice", {{"whitelist", nlohmann::json::array()}, {"blacklist", nlohmann::json::array()}}},
      {"mountPoint", {{"whitelist", {"^/$"}}, {"blacklist", nlohmann::json::array()}}}};
  const std::string cfg = WriteAgentConfig(dir, config);
  const std::string here = std::filesystem::canonical(dir.path()).string();
  const std::string sandbox = "mount --bind " + here + " " + here +
                              " && mount -o remount,bind,ro / && touch /x 2>/dev/null"
                              " && exit 9; exec " +
                              AgentBinary() + " -c " + cfg;
  Process agent({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", sandbox});

  const std::string tags = "device=" + root_device + ",mount=/";
  std::optional<double> read_only;
  const bool reported = WaitUntil(
      [&] {
        for (const auto& request : backend.UpdateRequests()) {
          for (const auto& v : request.metricvalues()) {
            if (v.metric() == "sys.host.disk.fs.ro" && v.tags() == tags) read_only = v.value();
          }
        }
        return read_only.has_value();
      },
      60s);
  agent.Signal(SIGTERM);
  const auto result = agent.Wait();
  ASSERT_TRUE(reported) << result.out << result.err;
  EXPECT_EQ(*read_only, 0) << "the host's table says rw";
  EXPECT_NE(AllLogFiles(dir).find("mounts are read from the host's table /proc/1/mounts"), std::string::npos);
}

}  // namespace
}  // namespace agent::testing
