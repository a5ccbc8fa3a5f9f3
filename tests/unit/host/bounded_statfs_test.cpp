#include "host/bounded_statfs.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace agent::host {
namespace {

using namespace std::chrono_literals;

// A statfs that blocks on "/hung" until the test opens the gate, and counts
// the calls per path. Shared, since an abandoned call outlives the test body
// until the gate opens.
struct FakeStatfs {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::map<std::string, int> calls;

  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int Calls(const std::string& path) {
    std::lock_guard lock(mu);
    return calls[path];
  }
};

BoundedStatfs::StatfsFn Serve(const std::shared_ptr<FakeStatfs>& fake) {
  return [fake](const std::string& path) -> std::expected<FsStats, std::string> {
    std::unique_lock lock(fake->mu);
    ++fake->calls[path];
    if (path == "/hung") fake->cv.wait(lock, [&] { return fake->open; });
    if (path == "/gone") return std::unexpected("no such file or directory");
    return FsStats{.Blocks = 10, .Frsize = 4096};
  };
}

TEST(BoundedStatfs, HungMountIsSkippedAndNotCalledAgainUntilItReturns) {
  auto fake = std::make_shared<FakeStatfs>();
  BoundedStatfs statfs(50ms, Serve(fake));

  EXPECT_EQ(statfs.Call("/a").value().Blocks, 10u);
  EXPECT_EQ(statfs.Call("/gone").error(), "no such file or directory");
  EXPECT_EQ(statfs.Call("/hung").error(), "statfs /hung did not answer within 50ms");
  EXPECT_EQ(statfs.Hanging(), 1u);

  // Other mounts still answer, and the hanging one is not asked again.
  EXPECT_EQ(statfs.Call("/b").value().Blocks, 10u);
  EXPECT_EQ(statfs.Call("/hung").error(), "statfs /hung is still hanging");
  EXPECT_EQ(statfs.Call("/a").value().Blocks, 10u);
  EXPECT_EQ(fake->Calls("/hung"), 1);

  // Once the abandoned call returns, the mount is measured again.
  fake->Open();
  while (statfs.Hanging() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(statfs.Call("/hung").value().Blocks, 10u);
  EXPECT_EQ(fake->Calls("/hung"), 2);
}

TEST(BoundedStatfs, DestroyedWhileACallHangs) {
  auto fake = std::make_shared<FakeStatfs>();
  {
    BoundedStatfs statfs(20ms, Serve(fake));
    EXPECT_FALSE(statfs.Call("/hung").has_value());
  }
  fake->Open();  // the abandoned worker returns into state it shares, not into the dead object
}

TEST(BoundedStatfs, RealStatfs) {
  BoundedStatfs statfs(5s);
  EXPECT_GT(statfs.Call("/").value().Blocks, 0u);
}

}  // namespace
}  // namespace agent::host
