/*
 * Runs the cgroup setup against a fake host root in a temporary directory. StartCGroup looks up
 * the cgroup mount in that root's mounts table, writes the CPU share and then the process id into
 * the group directory, and reports progress on a stream and failures in the log. The tests judge
 * it by those files, the stream and the captured log lines. The last test instead compares the
 * recorded kernel release with uname.
 */
#include "cgroup/cgroup.h"

#include <filesystem>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent::cgroup {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = AGENT_FIXTURES_DIR "/cgroup";

// A host root in a temporary directory with the fixture's mounts table.
struct Host {
  // Writes the mounts table alone; a test that needs the group directory creates it.
  explicit Host(const std::string& mounts) { root.Write("proc/self/mounts", testing::ReadFile(kFixtures + mounts)); }
  // The appended path has no leading slash, because operator/ would drop the temporary root in
  // front of an absolute one.
  std::string Dir() const { return (root.path() / "sys/fs/cgroup/cpu/tellurix3_agent").string(); }
  testing::TempDir root;
};

CGroupOptions Options(const Host& host, std::ostream& out) {
  // The zero delay keeps the tests quick, and the fixed pid gives a known text to look for in
  // cgroup.procs.
  return {.root = host.root.path().string(), .delay = std::chrono::milliseconds(0), .pid = 4242, .out = &out};
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits, so the result compares with a plain octal mode.
  return st.st_mode & 0777;
}

TEST(StartCGroup, EntersTheGroupUnderTheFirstCgroupMount) {
  Host host("/v1/mounts");
  fs::create_directories(host.Dir());
  std::ostringstream out;
  testing::LogCapture log;
  // The modes of new files depend on the process umask, so it is fixed for the call and put back
  // afterwards.
  const mode_t saved = ::umask(022);
  StartCGroup(Options(host, out));
  ::umask(saved);
  EXPECT_EQ(out.str(), host.Dir() + "/cpu.shares\nadd 4242\n");
  EXPECT_EQ(testing::ReadFile(host.Dir() + "/cpu.shares"), "110");
  EXPECT_EQ(testing::ReadFile(host.Dir() + "/cgroup.procs"), "4242");
  EXPECT_FALSE(fs::exists(host.Dir() + "/tasks")) << "moves one thread only";
  EXPECT_EQ(Mode(host.Dir() + "/cpu.shares"), 0755u);
  EXPECT_EQ(Mode(host.Dir() + "/cgroup.procs"), 0644u);
  EXPECT_EQ(log.Lines().find("[ERROR]"), std::string::npos) << log.Lines();
}

TEST(StartCGroup, Failures) {
  struct Case {
    const char* name;
    const char* mounts;
    std::string line;
    const char* out;
  };
  const Case cases[] = {
      {"group directory missing", "/v1/mounts",
       "[ERROR][cgroup][StartCGroup] failed to set cgroups cpu.shares, open {dir}/cpu.shares: no such file or "
       "directory\n",
       "{dir}/cpu.shares\n"},
      {"only the unified hierarchy", "/v2/mounts",
       "[ERROR][cgroup][StartCGroup] start cgroup failed, cgroup arm is not mount\n", ""},
  };
  for (const auto& c : cases) {
    Host host(c.mounts);
    auto expand = [&](std::string text) {
      const std::string dir = host.Dir();
      // Replaces each {dir}, 5 characters long, until none is left. The loop ends because the path
      // put in does not contain {dir} itself.
      for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
      return text;
    };
    std::ostringstream out;
    testing::LogCapture log;
    StartCGroup(Options(host, out));
    EXPECT_NE(log.Lines().find(expand(c.line)), std::string::npos) << c.name << "\n" << log.Lines();
    // In the first case the path is on the stream although the open failed, so it is printed
    // before the write is tried.
    EXPECT_EQ(out.str(), expand(c.out)) << c.name;
    // Either failure ends the run before the process id is written.
    EXPECT_FALSE(fs::exists(host.Dir() + "/cgroup.procs")) << c.name;
  }
}

TEST(StartCGroup, UnreadableMountsTable) {
  testing::TempDir root;
  std::ostringstream out;
  testing::LogCapture log;
  StartCGroup({.root = root.path().string(), .delay = std::chrono::milliseconds(0), .out = &out});
  const std::string lines = log.Lines();
  const std::string open_error = "open " + (root.path() / "proc/self/mounts").string() + ": no such file or directory";
  // The prefix names the plain /proc path, while the open error holds the real path under the
  // temporary root. The same open error is logged a second time by the caller.
  EXPECT_NE(lines.find("[ERROR][cgroup][findCGroupsMountPoint] read /proc/self/mounts failed: " + open_error + "\n"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[ERROR][cgroup][StartCGroup] start cgroup failed, " + open_error + "\n"), std::string::npos)
      << lines;
  EXPECT_EQ(out.str(), "");
}

TEST(SetCGroupSwitch, RecordsTheRunningRelease) {
  host::KernelRelease release;
  EXPECT_EQ(*release.Get(), "");
  SetCGroupSwitch(release);
  struct utsname info {};
  ASSERT_EQ(::uname(&info), 0);
  EXPECT_EQ(*release.Get(), info.release);
}

}  // namespace
}  // namespace agent::cgroup
