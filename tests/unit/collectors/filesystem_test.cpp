/*
 * Checks the disk capacity metrics against mount tables from fixtures and a statfs replaced by a
 * function of the test. DfCollector picks mounts by the configured file system types, asks the
 * fake for the path below the fixture root and turns the answer into values and gauges. The fake
 * can block on /srv, which the later tests use to show that a hung mount costs only its own values
 * and does not hold up other collector groups. Tests that hang the fake must call Release before
 * they end, so that the blocked call can finish.
 */
#include "collectors/filesystem.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "metrics/scheduler.h"
#include "metrics/statistics.h"
#include "support/collector_parts.h"
#include "support/fake_collector.h"
#include "support/log_capture.h"
#include "support/scoped_config.h"

namespace agent::collectors {
namespace {

using namespace std::chrono_literals;

// The fake cuts this prefix off the paths it is asked for, so a collector using Serve has to work
// below this root.
const std::string kDfRoot = AGENT_FIXTURES_DIR "/proc/normal";

// statfs answers by path under the fixture root; "/srv" may be made to hang
// until the test lets it go.
struct FakeStatfs {
  // Guards hang_srv and paths, as statfs calls may run on another thread than the test.
  std::mutex mu;
  std::condition_variable cv;
  bool hang_srv = false;
  std::vector<std::string> paths;

  // The flag is changed under the lock, so a call that is about to wait cannot miss the
  // notification.
  void Release() {
    std::lock_guard lock(mu);
    hang_srv = false;
    cv.notify_all();
  }
};

// The returned function shares ownership of the fake. A call that hangs past the collector's
// timeout can therefore still use the mutex and condition variable after the test has dropped its
// own pointer.
host::BoundedStatfs::StatfsFn Serve(const std::shared_ptr<FakeStatfs>& fake) {
  return [fake](const std::string& path) -> std::expected<host::FsStats, std::string> {
    std::unique_lock lock(fake->mu);
    // Recorded before the wait below, so a hanging call is counted too.
    fake->paths.push_back(path);
    const std::string mount = path.substr(kDfRoot.size());
    // Waiting gives up the mutex, which lets other mounts be answered and Release get in while
    // /srv hangs.
    if (mount == "/srv") fake->cv.wait(lock, [&] { return !fake->hang_srv; });
    if (mount == "/")
      return host::FsStats{.Blocks = 100, .Bfree = 50, .Bavail = 40, .Files = 10, .Ffree = 4, .Frsize = 1024};
    if (mount == "/srv") return host::FsStats{.Blocks = 10, .Bfree = 10, .Bavail = 10, .Frsize = 4096};  // no inodes
    if (mount == "/mnt/usb stick")
      return host::FsStats{.Blocks = 8, .Bfree = 2, .Bavail = 2, .Files = 8, .Ffree = 8, .Frsize = 512};
    if (mount == "/mnt/cdrom") return host::FsStats{.Frsize = 2048};  // no blocks: a pseudo file system
    return std::unexpected("no such file or directory");
  };
}

// Selects by file system type, not by mount point or device.
void SelectDiskTypes(config::GlobalConfig& c) {
  c.Collector.Filesys.FileSystem.Whitelist = std::vector<std::string>{"ext4", "vfat", "iso9660"};
}

std::vector<std::pair<std::string, std::string>> NamesAndTags(const metrics::MetricValues& values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& v : values) out.emplace_back(v.metric(), v.tags());
  return out;
}

TEST(DfMetrics, NineValuesWithInodesFiveWithoutNoneWithoutBlocks) {
  testing::ScopedConfig cfg(SelectDiskTypes);
  testing::CollectorParts parts(kDfRoot);
  auto fake = std::make_shared<FakeStatfs>();
  DfCollector collector(parts.Context(), 1s, Serve(fake));

  const auto values = collector.Collect();
  ASSERT_TRUE(values.has_value());
  const std::string root_tags = "device=/dev/sda1,mount=/";
  const std::string srv_tags = "device=/dev/sdb1,mount=/srv";
  const std::string usb_tags = "device=/dev/sdc1,mount=/mnt/usb\\040stick";  // the tag keeps the escape
  std::vector<std::pair<std::string, std::string>> want;
  // The mounts are expected in this order, with the five capacity values ahead of the four inode
  // values. /srv stops after five because its answer has no inodes, and /mnt/cdrom is absent
  // because it has no blocks.
  for (const auto& tags : {root_tags, srv_tags, usb_tags}) {
    for (const char* name : {"sys.host.disk.df.used", "sys.host.disk.df.free", "sys.host.disk.df.used.percent",
                             "sys.host.disk.df.free.percent", "sys.host.disk.fs.ro"}) {
      want.emplace_back(name, tags);
    }
    if (tags == srv_tags) continue;
    for (const char* name : {"sys.host.disk.inodes.used", "sys.host.disk.inodes.free",
                             "sys.host.disk.inodes.used.percent", "sys.host.disk.inodes.free.percent"}) {
      want.emplace_back(name, tags);
    }
  }
  EXPECT_EQ(NamesAndTags(*values), want);

  // "/": 50 of 100 KiB blocks used, 40 available: 55.6 percent of 90 used.
  const double root_values[] = {51200, 40960, 55.6, 44.4, 0, 6, 4, 60, 40};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ((*values)[i].value(), root_values[i]) << (*values)[i].metric();
  // "/" fills indexes 0 to 8, so /srv starts at 9 and its fifth value is the read-only one.
  EXPECT_EQ((*values)[9 + 4].value(), 1) << "/srv is read-only by its first line";

  // statfs saw the decoded path of the escaped mount point.
  EXPECT_EQ(
      std::set<std::string>(fake->paths.begin(), fake->paths.end()),
      (std::set<std::string>{kDfRoot + "/", kDfRoot + "/srv", kDfRoot + "/mnt/usb stick", kDfRoot + "/mnt/cdrom"}));

  // Gauges at full precision, and none for a file system without inodes.
  EXPECT_DOUBLE_EQ(testing::Value(parts.GaugeOf(metrics::DiskUsedPercent), {{"device", "/dev/sda1"}, {"mount", "/"}}),
                   5000.0 / 90);
  EXPECT_EQ(testing::Value(parts.GaugeOf(metrics::DiskInodesUsed), {{"device", "/dev/sda1"}, {"mount", "/"}}), 6);
  EXPECT_EQ(
      testing::Value(parts.GaugeOf(metrics::DiskFree), {{"device", "/dev/sdc1"}, {"mount", "/mnt/usb\\040stick"}}),
      1024);
  // /srv does report its free bytes as a value; it is only the gauge that is left out.
  EXPECT_FALSE(parts.GaugeOf(metrics::DiskFree).Has({{"device", "/dev/sdb1"}, {"mount", "/srv"}}));
}

TEST(DfMetrics, FailuresAreLoggedAndNothingSelectedIsAFailedPass) {
  auto fake = std::make_shared<FakeStatfs>();
  {
    // With no type selected the pass fails with an empty message, unlike the unreadable mount
    // table below, whose error names the file.
    testing::ScopedConfig cfg([](config::GlobalConfig&) {});  // every white list empty
    testing::CollectorParts parts(kDfRoot);
    DfCollector collector(parts.Context(), 1s, Serve(fake));
    const auto got = collector.Collect();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "") << "a missing list without a reason of its own";
  }
  {
    testing::ScopedConfig cfg(SelectDiskTypes);
    testing::CollectorParts parts(AGENT_FIXTURES_DIR "/proc/absent");
    DfCollector collector(parts.Context(), 1s, Serve(fake));
    const auto got = collector.Collect();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "[funcs][DfMetrics] get disk mount point failed: open " AGENT_FIXTURES_DIR
                           "/proc/absent/proc/mounts: no such file or directory");
  }
}

// The read-only value follows the host's mount table, and the log says once
// which table the collector reads.
TEST(DfMetrics, ReadOnlyFollowsTheHostsTableWhichIsNamedOnce) {
  testing::ScopedConfig cfg(SelectDiskTypes);
  const std::string sandboxed = AGENT_FIXTURES_DIR "/proc/sandboxed";
  testing::CollectorParts parts(sandboxed);
  testing::LogCapture log;
  // Only "/" gets an answer here. Any other mount fails its statfs, which must not fail the whole
  // pass.
  DfCollector collector(parts.Context(), 1s, [&](const std::string& path) -> std::expected<host::FsStats, std::string> {
    if (path == sandboxed + "/") return host::FsStats{.Blocks = 100, .Bfree = 50, .Bavail = 40, .Frsize = 1024};
    return std::unexpected("no such file or directory");
  });
  // Two passes by the same collector, so a message logged on each pass would be found twice.
  for (int pass = 0; pass < 2; ++pass) {
    const auto values = collector.Collect();
    ASSERT_TRUE(values.has_value());
    for (const auto& v : *values) {
      if (v.metric() == "sys.host.disk.fs.ro") {
        EXPECT_EQ(v.value(), 0) << v.tags();
      }
    }
  }
  const std::string lines = log.Lines();
  const std::string said = "[INFO][funcs][DfMetrics] mounts are read from the host's table /proc/1/mounts\n";
  EXPECT_NE(lines.find(said), std::string::npos) << lines;
  // Searches again from one character after the first match, so any further hit is a second
  // message.
  EXPECT_EQ(lines.find(said, lines.find(said) + 1), std::string::npos) << "once";

  // The fixture used here has no /proc/1/mounts. The collector must warn, fall back to
  // /proc/mounts and still succeed.
  testing::CollectorParts own(kDfRoot);
  DfCollector fallback(own.Context(), 1s, Serve(std::make_shared<FakeStatfs>()));
  ASSERT_TRUE(fallback.Collect().has_value());
  EXPECT_NE(log.Lines().find("[WARN][funcs][DfMetrics] the host's mount table cannot be read (open " + kDfRoot +
                             "/proc/1/mounts: no such file or directory), the agent's own /proc/mounts is used\n"),
            std::string::npos)
      << log.Lines();
}

TEST(DfMetrics, AHungMountIsSkippedAndTheOthersReported) {
  testing::ScopedConfig cfg(SelectDiskTypes);
  testing::CollectorParts parts(kDfRoot);
  auto fake = std::make_shared<FakeStatfs>();
  fake->hang_srv = true;
  testing::LogCapture log;
  // The short limit keeps the test quick: the first pass waits it out on /srv and then goes on
  // with the other mounts.
  DfCollector collector(parts.Context(), 100ms, Serve(fake));

  for (int pass = 0; pass < 2; ++pass) {
    const auto values = collector.Collect();
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(values->size(), 18u) << "/ and the USB stick, nine values each";
    for (const auto& v : *values) EXPECT_EQ(v.tags().find("/srv"), std::string::npos);
  }
  const std::string lines = log.Lines();
  EXPECT_NE(lines.find("[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs " + kDfRoot +
                       "/srv did not answer within 100ms /dev/sdb1 /srv\n"),
            std::string::npos)
      << lines;
  // The second pass finds the first call still blocked and reports that, with a different message,
  // instead of waiting for a new one.
  EXPECT_NE(lines.find("[ERROR][funcs][DfMetrics] collect disk capacity failed: statfs " + kDfRoot +
                       "/srv is still hanging /dev/sdb1 /srv\n"),
            std::string::npos)
      << lines;
  {
    // The lock ends with this block because Release takes the same mutex. The count of 1 shows
    // that the second pass started no further statfs, so a mount that stays hung does not pile up
    // blocked calls.
    std::lock_guard lock(fake->mu);
    EXPECT_EQ(std::count(fake->paths.begin(), fake->paths.end(), kDfRoot + "/srv"), 1);
  }
  fake->Release();
}

// The file-system group waits on a mount that does not answer while another
// group of the same period goes on with its passes.
TEST(DfMetrics, OtherGroupsKeepTheirScheduleWhileAMountHangs) {
  testing::ScopedConfig cfg([](config::GlobalConfig& c) {
    SelectDiskTypes(c);
    c.Transfer.Enabled = true;
    c.Ip = "127.0.0.1";
  });
  testing::CollectorParts parts(kDfRoot);
  auto fake = std::make_shared<FakeStatfs>();
  fake->hang_srv = true;
  // The limit of 60 s is longer than the 30 s waits below. The df pass thus stays blocked
  // throughout the first wait, and ticks held up by it would make that wait fail.
  DfCollector collector(parts.Context(), 60s, Serve(fake));

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> values_by_metric;
  // Yields one value per pass, so the number of ticks equals the number of passes of the second
  // group.
  testing::FakeCollector tick("LoadAvgMetrics", [] {
    return metrics::CollectResult(metrics::MetricValues{metrics::NewMetricValue("tick", "gauge", {}, 1)});
  });
  metrics::Statistics stats;
  metrics::Mappers mappers{
      {{{"agent/funcs.DfMetrics", &collector}}, 1},
      {{{"agent/funcs.LoadAvgMetrics", &tick}}, 1},
  };
  auto tasks = metrics::StartCollectTasks(
      mappers,
      [&](std::span<metrics::MetricValue> pass, const metrics::EnterQueue&) {
        // Both groups deliver through this callback, so the shared map is changed under the lock,
        // and the test is woken to check its condition again.
        std::lock_guard lock(mu);
        for (const auto& v : pass) ++values_by_metric[v.metric()];
        cv.notify_all();
      },
      stats);
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return values_by_metric["tick"] >= 3; }));
  // The lock is held again when wait_for returns, so the map can be read here directly.
  EXPECT_EQ(values_by_metric["sys.host.disk.df.used"], 0) << "the df pass is still waiting on /srv";
  lock.unlock();
  fake->Release();
  lock.lock();
  // One df pass brings three of these values, for "/", /srv and the USB stick, so a single
  // completed pass is enough.
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return values_by_metric["sys.host.disk.df.used"] >= 3; }));
  // The callback needs this mutex. Holding it during Stop could leave a pass blocked in the
  // callback while the tasks are being stopped.
  lock.unlock();
  tasks.Stop();
}

}  // namespace
}  // namespace agent::collectors
