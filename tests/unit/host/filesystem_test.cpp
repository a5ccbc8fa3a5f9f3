/*
 * Exercises the path from a mount table to the usage figures of one file system. ListMountPoint
 * reads the table under a root directory and keeps the entries that the white and black lists
 * allow, each with device, mount point and a read-only flag as text. BuildDeviceUsage joins such
 * an entry with block and inode counts and works out bytes and percentages. Mount points stay
 * escaped in the list, so DecodeMountEscapes is tested as a step of its own.
 */
#include "host/filesystem.h"
#include "support/fixture_paths.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::host {
namespace {

using testing::kProcFixtures;

config::BlackWhiteList White(std::vector<std::string> patterns) {
  config::BlackWhiteList list;
  list.Whitelist = std::move(patterns);
  return list;
}

TEST(ListMountPoint, WhiteAndBlackListsOverTheFixture) {
  struct Case {
    const char* name;
    config::FileSysConfig lists;
    std::vector<MountEntry> want;
  };
  auto by_type = [](std::vector<std::string> types) {
    config::FileSysConfig c;
    c.FileSystem = White(std::move(types));
    return c;
  };
  config::FileSysConfig dev_no_loop;
  dev_no_loop.MountDevice = White({"^/dev/"});
  dev_no_loop.MountDevice.Blacklist = std::vector<std::string>{"loop"};
  config::FileSysConfig srv_points;
  srv_points.MountPoint = White({"^/srv"});
  config::FileSysConfig ext4_not_root = by_type({"ext4"});
  ext4_not_root.MountPoint.Blacklist = std::vector<std::string>{"^/$"};

  // White lists select and black lists take away; with no white list set, nothing is selected.
  // When the root is black-listed, no other mount point of /dev/sda1 takes its place. The pattern
  // (ext4 has an unclosed group, yet the call succeeds with an empty list.
  const Case cases[] = {
      {"every white list empty", {}, {}},
      {"disk types; the /dev device merged to its shortest point, \"ro\" alone is not read-only",
       by_type({"ext4", "vfat", "iso9660"}),
       {{"/dev/sda1", "/", "0"},
        {"/dev/sdb1", "/srv", "1"},
        {"/dev/sdc1", "/mnt/usb\\040stick", "0"},
        {"/dev/sdd1", "/mnt/cdrom", "1"}}},
      {"a device outside /dev is listed once per line",
       by_type({"tmpfs"}),
       {{"tmpfs", "/run", "0"}, {"tmpfs", "/dev/shm", "0"}}},
      {"device white list less a black-listed device",
       dev_no_loop,
       {{"/dev/sda1", "/", "0"},
        {"/dev/sdb1", "/srv", "1"},
        {"/dev/sdc1", "/mnt/usb\\040stick", "0"},
        {"/dev/sdd1", "/mnt/cdrom", "1"}}},
      {"mount-point white list", srv_points, {{"/dev/sdb1", "/srv", "1"}}},
      {"black-listed mount point", ext4_not_root, {{"/dev/sdb1", "/srv", "1"}}},
      {"a rejected pattern selects nothing", by_type({"(ext4"}), {}},
  };
  PatternCache patterns;
  for (const auto& c : cases) {
    auto got = ListMountPoint(kProcFixtures + "/normal", c.lists, patterns);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Under the packaged unit the agent's own table shows every file system
// read-only (its sandbox remounts them so); the host's table is process 1's.
TEST(ListMountPoint, TheHostsTableComesFirstAndTheAgentsOwnIsTheFallback) {
  config::FileSysConfig ext4;
  ext4.FileSystem.Whitelist = std::vector<std::string>{"^ext4$"};
  PatternCache patterns;
  MountSource source;
  auto host = ListMountPoint(kProcFixtures + "/sandboxed", ext4, patterns, &source);
  ASSERT_TRUE(host.has_value()) << host.error();
  EXPECT_EQ(*host, (std::vector<MountEntry>{
                       {"/dev/sda1", "/", "0"}, {"/dev/sdb1", "/srv", "0"}, {"/dev/sdc1", "/home", "0"}}));
  EXPECT_TRUE(source.host);

  // The same source object is passed again: this call must turn host back to false and record why
  // process 1's table could not be read, while still returning the list from the fallback.
  auto own = ListMountPoint(kProcFixtures + "/normal", ext4, patterns, &source);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_FALSE(source.host);
  EXPECT_EQ(source.host_error, "open " + kProcFixtures + "/normal/proc/1/mounts: no such file or directory");
}

TEST(ListMountPoint, MissingFileIsAnError) {
  PatternCache patterns;
  // With neither table present, the error names the fallback file, not process 1's.
  auto got = ListMountPoint(kProcFixtures + "/absent", {}, patterns);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "open " + kProcFixtures + "/absent/proc/mounts: no such file or directory");
}

TEST(DecodeMountEscapes, Table) {
  // Three octal digits make one byte: \040 is 4 * 8 = 32, a blank, and \134 is 64 + 24 + 4 = 92, a
  // backslash. Text that is not a full escape stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"/mnt/usb\\040stick", "/mnt/usb stick"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"/plain", "/plain"},
      {"/short\\04", "/short\\04"},  // fewer than three digits
      {"/not\\089", "/not\\089"},    // 8 is not octal
      {"\\040\\040", "  "},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(DecodeMountEscapes(text), want) << text;
}

TEST(BuildDeviceUsage, Table) {
  struct Case {
    const char* name;
    FsStats stats;
    const char* read_only;
    DeviceUsage want;
  };
  // In the first case 1000 - 400 = 600 blocks are used, or 600 * 4096 = 2457600 bytes. Free space
  // counts only the 300 blocks of Bavail, so the used share is 600 / (600 + 300), about 66.7
  // percent, and used plus free bytes come to less than the total. With no blocks that divisor
  // would be 0, so the result is set to 100 percent used and 0 free.
  const Case cases[] = {
      {"used share of the space a user can fill",
       {.Blocks = 1000, .Bfree = 400, .Bavail = 300, .Files = 100, .Ffree = 25, .Frsize = 4096},
       "1",
       {.BlocksAll = 4096000,
        .BlocksUsed = 2457600,
        .BlocksFree = 1228800,
        .BlocksUsedPercent = 600 * 100.0 / 900,
        .BlocksFreePercent = 100 - 600 * 100.0 / 900,
        .InodesAll = 100,
        .InodesUsed = 75,
        .InodesFree = 25,
        .InodesUsedPercent = 75,
        .InodesFreePercent = 25,
        .ReadOnly = 1}},
      {"no blocks and no inodes count as full",
       {.Frsize = 4096},
       "0",
       {.BlocksUsedPercent = 100, .InodesUsedPercent = 100}},
      {"a flag that is not a number",
       {.Blocks = 10, .Bfree = 10, .Bavail = 10, .Files = 4, .Ffree = 4, .Frsize = 512},
       "x",
       {.BlocksAll = 5120,
        .BlocksFree = 5120,
        .BlocksFreePercent = 100,
        .InodesAll = 4,
        .InodesFree = 4,
        .InodesFreePercent = 100}},
  };
  for (const auto& c : cases) {
    const DeviceUsage got = BuildDeviceUsage({"/dev/sda1", "/", c.read_only}, c.stats);
    // The fields are compared one by one because want leaves the device and mount point unset.
    EXPECT_EQ(got.MountDevice, "/dev/sda1");
    EXPECT_EQ(got.MountPoint, "/");
    EXPECT_EQ(got.BlocksAll, c.want.BlocksAll) << c.name;
    EXPECT_EQ(got.BlocksUsed, c.want.BlocksUsed) << c.name;
    EXPECT_EQ(got.BlocksFree, c.want.BlocksFree) << c.name;
    EXPECT_DOUBLE_EQ(got.BlocksUsedPercent, c.want.BlocksUsedPercent) << c.name;
    EXPECT_DOUBLE_EQ(got.BlocksFreePercent, c.want.BlocksFreePercent) << c.name;
    EXPECT_EQ(got.InodesAll, c.want.InodesAll) << c.name;
    EXPECT_EQ(got.InodesUsed, c.want.InodesUsed) << c.name;
    EXPECT_EQ(got.InodesFree, c.want.InodesFree) << c.name;
    EXPECT_DOUBLE_EQ(got.InodesUsedPercent, c.want.InodesUsedPercent) << c.name;
    EXPECT_DOUBLE_EQ(got.InodesFreePercent, c.want.InodesFreePercent) << c.name;
    // For the flag x, want names no ReadOnly, so the field must end up as in a fresh DeviceUsage.
    EXPECT_EQ(got.ReadOnly, c.want.ReadOnly) << c.name;
  }
}

TEST(Statfs, RealFileSystem) {
  auto root = Statfs("/");
  ASSERT_TRUE(root.has_value()) << root.error();
  // The figures differ from host to host, so they are only checked for not being 0; a Frsize of 0
  // would turn every byte count into 0.
  EXPECT_GT(root->Blocks, 0u);
  EXPECT_GT(root->Frsize, 0u);
  EXPECT_EQ(Statfs("/no/such/mount").error(), "no such file or directory");
}

}  // namespace
}  // namespace agent::host
