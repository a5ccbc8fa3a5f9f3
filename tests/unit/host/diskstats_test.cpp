/*
 * Checks how a kernel release string and the lines of /proc/diskstats become disk records. The
 * release is parsed to a major and minor number, and that version decides how many fields a line
 * must have to be accepted. The parser and the field-count rule are tested alone first, then
 * together through ListDiskStats over fixture trees, with release and file layout paired freely.
 * Timestamps come from a settable clock, so whole records can be compared.
 */
#include "host/diskstats.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture_paths.h"
#include "support/log_capture.h"
#include "support/settable_clock.h"

namespace agent::host {
namespace {

using testing::kProcFixtures;

std::vector<std::string> Devices(const std::vector<DiskStats>& records) {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.Device);
  return names;
}

TEST(GeneKernelVersion, Table) {
  struct Case {
    const char* release;
    std::optional<KernelVersion> want;
    const char* error;
  };
  // The text is cut at the dots and only the first two parts count, so 4.19.90-52.el8.aarch64
  // gives 4 and 19. Each of the two must be a whole number: in 5.4-rc1.x the minor part is 4-rc1,
  // which is rejected, not read as 4.
  const Case cases[] = {
      {"5.15.0-91-generic", KernelVersion{5, 15}, ""},
      {"4.19.90-52.el8.aarch64", KernelVersion{4, 19}, ""},
      {"6.1", KernelVersion{6, 1}, ""},
      {"6", std::nullopt, "InValid kernel version: 6"},
      {"", std::nullopt, "InValid kernel version: "},
      {"x.1", std::nullopt, "parse major version: x.1 failed, err: parsing \"x\": invalid syntax"},
      {"5.4-rc1.x", std::nullopt, "parse minor version: 5.4-rc1.x failed, err: parsing \"4-rc1\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = GeneKernelVersion(c.release);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.release;
    if (got) {
      EXPECT_EQ(got->Major, c.want->Major) << c.release;
      EXPECT_EQ(got->Minor, c.want->Minor) << c.release;
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(KernelVersionCompare, FieldCountOfEachKernelLine) {
  struct Case {
    KernelVersion version;
    std::size_t fields;
    bool want;
  };
  // Three ranges, tested at their edges: 14 fields up to 4.17, 18 from 4.18 to 5.4, 20 from 5.5
  // on. The match is exact, so 5.15 refuses 18 and 6.8 refuses 17.
  const Case cases[] = {
      {{3, 10}, 14, true},  {{4, 17}, 14, true}, {{4, 17}, 18, false}, {{4, 18}, 18, true},
      {{4, 19}, 14, false}, {{5, 4}, 18, true},  {{5, 4}, 20, false},  {{5, 5}, 20, true},
      {{5, 15}, 18, false}, {{6, 8}, 20, true},  {{6, 8}, 17, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.version.Compare(c.fields), c.want) << c.version.Major << "." << c.version.Minor << " " << c.fields;
  }
  testing::LogCapture log;
  // The extra parentheses keep the macro from splitting the braced initializer at its comma.
  EXPECT_FALSE((KernelVersion{4, 19}.Compare(14)));
  EXPECT_NE(log.Lines().find("[ERROR][util][KernelVersion][Compare] compare kernel version got false, version: "
                             "4.19, size: 14\n"),
            std::string::npos)
      << log.Lines();
}

TEST(ListDiskStats, KernelLayoutsOverTheFixtureTrees) {
  struct Case {
    const char* tree;
    const char* release;
    std::vector<std::string> want;
  };
  const std::vector<std::string> read_devices = {"loop0", "sda", "sda1", "nvme0n1"};  // loop1 never read
  // A layout that does not fit the release gives an empty list, not an error, and so does an empty
  // release. The kernel4_19 tree works for 4.19 and 5.4, which share 18 fields, but 5.5 expects
  // 20.
  const Case cases[] = {
      {"normal", "5.15.0-91-generic", read_devices},
      {"normal", "6.8.0", read_devices},
      {"normal", "4.19.90-52.el8.aarch64", {}},
      {"normal", "", {}},
      {"kernel4_19", "4.19.90-52.el8.aarch64", read_devices},
      {"kernel4_19", "5.4.0", read_devices},
      {"kernel4_19", "5.5.0", {}},
      {"old_kernel", "3.10.0-1160.el7.x86_64", read_devices},
      {"old_kernel", "4.18.0", {}},
  };
  testing::SettableClock clock(1700000000);
  for (const auto& c : cases) {
    auto got = ListDiskStats(kProcFixtures + "/" + c.tree, c.release, clock.clock());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(Devices(*got), c.want) << c.tree << " " << c.release;
  }
}

TEST(ListDiskStats, RecordOfALine) {
  testing::SettableClock clock(1700000000);
  auto got = ListDiskStats(kProcFixtures + "/kernel4_19", "4.19.90", clock.clock());
  ASSERT_TRUE(got.has_value()) << got.error();
  const DiskStats want{.Major = 8,
                       .Minor = 0,
                       .Device = "sda",
                       .ReadRequests = 84521,
                       .ReadMerged = 20110,
                       .ReadSectors = 6243298,
                       .MsecRead = 42123,
                       .WriteRequests = 190233,
                       .WriteMerged = 142331,
                       .WriteSectors = 9823412,
                       .MsecWrite = 251234,
                       .IosInProgress = 0,
                       .MsecTotal = 152340,
                       .MsecWeightedTotal = 312345,
                       .TS = clock.clock()()};
  // Index 1 is sda, behind loop0. The comparison includes TS, so the clock must stand still
  // between the call and the building of want.
  EXPECT_EQ((*got)[1], want);
}

TEST(ListDiskStats, Failures) {
  testing::SettableClock clock(1700000000);
  // Unlike a wrong field count, a number that does not parse fails the whole call, as does a
  // missing file.
  EXPECT_EQ(ListDiskStats(kProcFixtures + "/malformed", "5.15.0", clock.clock()).error(),
            "parsing \"2x000\": invalid syntax");
  EXPECT_EQ(ListDiskStats(kProcFixtures + "/absent", "5.15.0", clock.clock()).error(),
            kProcFixtures + "/absent/proc/diskstats not exists");
}

}  // namespace
}  // namespace agent::host
