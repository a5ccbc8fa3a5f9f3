/*
 * Checks which files ReadProcFile keeps open between reads, and that keeping them does not make
 * their content stale. The held files belong to a thread, so the tests run their reads on a
 * short-lived thread and compare the number of open descriptors before, during and after it.
 */
#include "host/read_file.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace agent::host {
namespace {

std::size_t OpenFds() {
  std::size_t n = 0;
  // The iterator's own descriptor is counted too. It adds the same to each count, so only
  // differences between two counts mean anything.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each case runs on a thread of its own, so that it starts with no file held
// and its held files are closed when it ends.
template <typename Body>
void OnFreshThread(Body body) {
  // Joining at once lets the body use the caller's variables by reference, and the thread's files
  // are closed before the caller counts again.
  std::thread(body).join();
}

TEST(ReadProcFile, AProcFileStaysOpenAndIsGeneratedAnewOnEachRead) {
  const std::size_t before = OpenFds();
  OnFreshThread([&] {
    const auto first = ReadProcFile("/proc/uptime", 4096);
    ASSERT_TRUE(first.has_value()) << first.error();
    std::string later;
    // Tries for about two seconds (100 times 20 ms) and stops at the first text that differs. An
    // empty text means that nothing has been read again yet.
    for (int i = 0; i < 100 && (later.empty() || later == *first); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      later = ReadProcFile("/proc/uptime", 4096).value();
    }
    EXPECT_NE(later, *first) << "a held file must not hand back its first content";
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ReadProcFile("/proc/loadavg", 4096).has_value());
    EXPECT_EQ(OpenFds(), before + 2) << "one descriptor per file, however often it is read";
  });
  EXPECT_EQ(OpenFds(), before) << "a thread's held files close with it";
}

TEST(ReadProcFile, AThreadHoldsABoundedNumberOfFiles) {
  const std::size_t before = OpenFds();
  OnFreshThread([&] {
    // The results are dropped because only the descriptors matter here, and a kernel may lack some
    // of these names.
    for (const char* name : {"stat", "meminfo", "loadavg", "uptime", "version", "cpuinfo", "diskstats", "vmstat",
                             "filesystems", "swaps", "modules", "mounts"}) {
      (void)ReadProcFile(std::filesystem::path("/proc") / name, 1 << 20);
    }
    EXPECT_LE(OpenFds(), before + kHeldProcFiles);
  });
}

TEST(ReadProcFile, OtherFilesAreReadAsTheyAreNow) {
  testing::TempDir dir;
  // The path ends in proc/stat but lies in a temporary directory, so it must not be held open like
  // the real one.
  const std::string path = dir.Write("proc/stat", "cpu 1 2 3\n");
  const std::size_t before = OpenFds();
  OnFreshThread([&] {
    EXPECT_EQ(ReadProcFile(path, 4096).value(), "cpu 1 2 3\n");
    // Replaced as tests and tools replace files: a new file under the name.
    std::filesystem::rename(dir.Write("next", "cpu 4 5 6\n"), path);
    // A descriptor kept from the first read would still show the replaced file.
    EXPECT_EQ(ReadProcFile(path, 4096).value(), "cpu 4 5 6\n");
    EXPECT_EQ(OpenFds(), before);
    // A file over the limit is an error and not a shortened text: ten bytes against a limit of
    // four.
    EXPECT_EQ(ReadProcFile(path, 4).error(), "read " + path + ": larger than 4 bytes");
    EXPECT_EQ(ReadProcFile(dir / "absent", 4096).error(), "open " + (dir / "absent") + ": no such file or directory");
  });
}

}  // namespace
}  // namespace agent::host
